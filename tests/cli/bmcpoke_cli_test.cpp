// The real bmcpoke binary under the preloaded driver stand-in (cli_runner.h):
// standard output, standard error and exit status compared byte for byte,
// plus the requests that reached the "driver".
#include <gtest/gtest.h>
#include <linux/ipmi.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bmcpokeOptions.h"
#include "cli_runner.h"
#include "throw_sites.h"

using throw_sites::openFailed;
using throw_sites::plain;

namespace {

// The paths and environment names the runner needs to start the tool with the fake driver loaded.
// getopt puts the BMCPOKE path in front of its own messages, so expected error text below is built
// from the same macro. The variable may share its name with the namespace in bmcpoke::refusalFor
// because a lookup before "::" ignores variables.
const cli::Program bmcpoke = {BMCPOKE, FAKE_IPMI_PRELOAD, "FAKE_IPMI_SCRIPT", "FAKE_IPMI_LOG"};

// Extends the runner's result with its log split into lines. The type stays an aggregate, so run()
// can fill the base and both lists from one braced initializer, which takes C++17.
struct Outcome : cli::Outcome {
    std::vector<std::string> sent;    // the send requests
    std::vector<std::string> events;  // those, device opens and clock readings, in order
};

// stdout_to: where standard output goes instead of a file that is read back.
Outcome run(const std::vector<std::string>& args, const std::string& script,
            const char* stdout_to = nullptr) {
    // The program has already finished when the base part is initialized; the two empty lists are
    // then filled from its log.
    Outcome o{cli::run(bmcpoke, args, script, stdout_to), {}, {}};
    std::istringstream log(o.log);
    // Message ids are random; everything else of a request is compared.
    for (std::string line; std::getline(log, line);) {
        // The cut drops the message id and whatever follows it on the line. A line without one,
        // such as "times", makes find return npos, and substr then keeps it whole.
        o.events.push_back(line.substr(0, line.find(" msgid=")));
        // Tests the six-character prefix; a shorter line such as "times" just compares unequal.
        // The copy is taken from events.back(), so the line must be stored there first to arrive
        // here already without its message id.
        if (line.compare(0, 6, "ioctl=") == 0) o.sent.push_back(o.events.back());
    }
    return o;
}

// Builds the block the tool prints before it talks to the device. Arguments are the finished text,
// not numbers: len is hexadecimal, so 16 data bytes are "10" and 271 are "10f". The dump brings
// its own line end and one more follows, so a request without data passes "\n" and ends in an
// empty line.
std::string echo(const std::string& lun, const std::string& netfn, const std::string& saddr,
                 const std::string& cmd, const std::string& len, const std::string& dump) {
    return "Lun:       " + lun + "\nNetFn:     " + netfn + "\nSlaveAddr: " + saddr +
           "\nCommand:   " + cmd + "\n\nMsg-Length: " + len + "\nMsg-Data:" + dump + "\n";
}
// Fits any request with LUN 0, NetFn 06, command 01, slave address 00 and no data. It doesn't tell
// which kind of address was used: "-s 20 -s 00" prints the same text as no -s at all, and the
// logged request alone shows the difference.
const std::string devid_echo = echo("00", "06", "00", "01", "0", "\n");

// The eight address bytes as the log shows them when no slave address is given. The LUN is the
// seventh byte: "-l 7" turns the ending 0000 into 0700.
const std::string sysi = "0c0000000f000000";

// Builds a logged send request as run() leaves it, with the message id cut off. The address length
// is fixed at 8 because both address forms used here take eight bytes, that is sixteen hex digits
// in addr.
std::string sent(const std::string& addr, const std::string& netfn, const std::string& cmd,
                 const std::string& data) {
    char num[32];
    // The request number is taken from the kernel header because it encodes the size of the
    // request structure, which holds pointers and so differs between 32-bit and 64-bit builds.
    // "0x" with sixteen digits and the terminator needs 19 of the 32 characters.
    std::snprintf(num, sizeof num, "0x%lx", static_cast<unsigned long>(IPMICTL_SEND_COMMAND));
    return std::string("ioctl=") + num + " addr=" + addr + " addr_len=8 netfn=" + netfn +
           " cmd=" + cmd + " data=" + data;
}
// Has to stay below sysi: strings at namespace scope are constructed in the order of their
// definitions, and this one reads sysi while it is being built.
const std::string devid_sent = sent(sysi, "06", "01", "");

// Gives `count` ascending byte values as two hex digits each, starting at `from` and wrapping
// after ff. hexBytes(0, 272) therefore runs from 00 to ff and then from 00 to 0f, so a dropped or
// shifted byte shows in a comparison.
std::string hexBytes(int from, int count) {
    std::string s;
    char two[3];
    for (int i = 0; i < count; ++i) {
        // The mask keeps the value within two digits, which with the terminator fills `two`
        // exactly.
        std::snprintf(two, sizeof two, "%02x", (from + i) & 0xff);
        s += two;
    }
    return s;
}

// printBuffer's layout: eight bytes a line, then one more line end.
std::string dump(const std::string& hex) {
    // Expects an even number of hex digits. Eleven bytes give a full line and one of three bytes,
    // closed by the final line end; sixteen bytes give two full lines and then an empty one.
    std::string s;
    for (size_t i = 0; i < hex.size(); i += 2) {
        s += hex.substr(i, 2);
        // i counts hex digits, so i / 2 is the byte's index. The eighth byte has i = 14, and 14 /
        // 2 % 8 is 7, which ends the line.
        if (i / 2 % 8 == 7) s += "\n";
    }
    return s + "\n";
}

// One request answered with eleven bytes. The first is the completion code, 00 here; a lone c1 or
// 05 in its place makes the tool print an IPMI error instead.
const std::string devid_script = "request\nresponse 0020000000020700000000\n";
// The completion code is printed along with the rest, so all eleven bytes appear: eight on the
// first line, three on the second.
const std::string devid_response = "Response:\n0020000000020700\n000000\n";

// Compared byte for byte, so the blank before the first line end after "command)" and the column
// spacing count. The text "send IPMI command" is split across two literals but printed on one
// line.
const std::string usage_text =
    "usage:\n"
    "    bmcpoke [-s <slave-address>] [-l <lun>] -n <netfn> -o <opcode> [-d <data>] [-t] (send "
    "IPMI command) \n"
    "    example: bmcpoke -l 0 -n 06 -o 01                 (get device id)\n"
    "    bmcpoke -h                                        (display this help information)\n";

// Start and end readings of the two clocks: 157 ticks elapsed, 5 user, 53
// system; wall 100.900000 to 102.000100, which borrows a second.
const std::string clocks = "times 1000 5 7\ntimes 1157 10 60\ntod 100 900000\ntod 102 100\n";

// Builds the block that -t adds after the exchange. The process id isn't known until the tool has
// run, so the text carries the marker {pid}, which the test body replaces. Times are passed as
// finished text because their number of decimals depends on the tick rate.
std::string report(const std::string& wall, const std::string& elapsed, const std::string& user,
                   const std::string& sys) {
    return "{pid} :\n   Elapsed Time     = " + wall + "\n   Elapsed CPU time = " + elapsed +
           "\n   User CPU Time    = " + user + "\n   System CPU Time  = " + sys + "\n";
}

// One run of the tool and what must come of it. The tables fill it by position, so a new or moved
// field means changing each braced entry.
struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string script;
    // May hold the marker {pid} once; the test body replaces the first one it finds.
    std::string out;
    std::string err;
    int status;
    // Requests in the order sent, without message ids. An empty list is an assertion too: nothing
    // may have reached the driver.
    std::vector<std::string> sent;
};

// GoogleTest prints a parameter through this operator, so a failure names the case instead of
// dumping the object's raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const std::string nothing;  // for readability: no output on that stream

// The line with which option `letter` refuses its value, from its one definition.
std::string refused(char letter) { return std::string(bmcpoke::refusalFor(letter)) + "\n"; }

// Cases about the command line alone. The refusal cases still script a good answer where they
// could do without one, so a request sent by mistake would show up as a response and a log entry.
// A refused value also leaves standard output empty, since the request is echoed only once the
// options have been accepted.
std::vector<Case> optionCases() {
    // Sixteen bytes fill two dump lines exactly. The other two sizes lie on either side of the
    // limit for -d: 271 bytes are sent whole, 272 are refused.
    const std::string d16 = hexBytes(0, 16), d271 = hexBytes(0, 271), d272 = hexBytes(0, 272);
    // Order on the command line matters in several entries. "-n 06 -h -o zz" prints the help with
    // status 0 because -h ends the run before zz is judged, while "-n 6 -h" is refused first. "-s
    // 00" alone keeps the system interface address, but after "-s 20" the address stays in IPMB
    // form, with slave byte 00.
    return {
        {"NoOptions",
         {},
         "",
         echo("00", "ff", "00", "00", "0", "\n"),
         "no data received.\n",
         1,
         {sent(sysi, "ff", "00", "")}},
        {"GetDeviceId",
         {"-n", "06", "-o", "01"},
         devid_script,
         devid_echo + devid_response,
         nothing,
         0,
         {devid_sent}},
        {"CompletionCodeIsReportedButNoFailure",
         {"-n", "06", "-o", "01"},
         "request\nresponse c1\n",
         devid_echo,
         "IPMI error: c1\n",
         0,
         {devid_sent}},
        {"CompletionCodeBelowSixteenHasTwoDigits",
         {"-n", "06", "-o", "01"},
         "request\nresponse 05\n",
         devid_echo,
         "IPMI error: 05\n",
         0,
         {devid_sent}},
        {"SixteenByteResponse",
         {"-n", "06", "-o", "01"},
         "request\nresponse " + hexBytes(0, 16) + "\n",
         devid_echo + "Response:\n0001020304050607\n08090a0b0c0d0e0f\n\n",
         nothing,
         0,
         {devid_sent}},
        {"LunTwoDigits",
         {"-l", "12", "-n", "06", "-o", "01"},
         devid_script,
         nothing,
         refused('l'),
         1,
         {}},
        {"LunNotADigit", {"-l", "x", "-n", "06"}, devid_script, nothing, refused('l'), 1, {}},
        {"LunEmpty", {"-l", ""}, devid_script, nothing, refused('l'), 1, {}},
        {"LunSevenUnchecked",
         {"-l", "7", "-n", "06", "-o", "01"},
         devid_script,
         echo("07", "06", "00", "01", "0", "\n") + devid_response,
         nothing,
         0,
         {sent("0c0000000f000700", "06", "01", "")}},
        {"NetFnOneDigit", {"-n", "6"}, devid_script, nothing, refused('n'), 1, {}},
        {"NetFnThreeDigits", {"-n", "006"}, devid_script, nothing, refused('n'), 1, {}},
        {"NetFnHexPrefix", {"-n", "0x"}, devid_script, nothing, refused('n'), 1, {}},
        {"NetFnNotHex", {"-n", "zz"}, devid_script, nothing, refused('n'), 1, {}},
        {"NetFnUpperCase",
         {"-n", "0A", "-o", "01"},
         devid_script,
         echo("00", "0a", "00", "01", "0", "\n") + devid_response,
         nothing,
         0,
         {sent(sysi, "0a", "01", "")}},
        {"CommandOneDigit", {"-n", "06", "-o", "1"}, devid_script, nothing, refused('o'), 1, {}},
        {"CommandNotHex", {"-o", "g1"}, devid_script, nothing, refused('o'), 1, {}},
        {"SlaveOneDigit", {"-s", "2"}, devid_script, nothing, refused('s'), 1, {}},
        {"SlaveNotHex", {"-s", "-1"}, devid_script, nothing, refused('s'), 1, {}},
        {"SlaveZeroKeepsSystemInterface",
         {"-s", "00", "-n", "06", "-o", "01"},
         devid_script,
         devid_echo + devid_response,
         nothing,
         0,
         {devid_sent}},
        {"SlaveSwitchesToIpmb",
         {"-s", "20", "-l", "3", "-n", "06", "-o", "01"},
         devid_script,
         echo("03", "06", "20", "01", "0", "\n") + devid_response,
         nothing,
         0,
         {sent("0100000000002003", "06", "01", "")}},
        {"SlaveZeroAfterSlaveStaysIpmb",
         {"-s", "20", "-s", "00", "-n", "06", "-o", "01"},
         devid_script,
         devid_echo + devid_response,
         nothing,
         0,
         {sent("0100000000000000", "06", "01", "")}},
        {"DataOddLength", {"-n", "06", "-d", "abc"}, devid_script, nothing, refused('d'), 1, {}},
        {"DataOneCharacter", {"-d", "0"}, devid_script, nothing, refused('d'), 1, {}},
        {"DataNotHex", {"-d", "zz01"}, devid_script, nothing, refused('d'), 1, {}},
        {"DataTwoBytes",
         {"-n", "2e", "-o", "f5", "-d", "80aB"},
         devid_script,
         echo("00", "2e", "00", "f5", "2", "80ab\n") + devid_response,
         nothing,
         0,
         {sent(sysi, "2e", "f5", "80ab")}},
        {"EmptyDataClearsEarlierData",
         {"-n", "06", "-o", "01", "-d", "0102", "-d", ""},
         devid_script,
         devid_echo + devid_response,
         nothing,
         0,
         {devid_sent}},
        {"SixteenDataBytes",
         {"-n", "06", "-o", "01", "-d", d16},
         devid_script,
         echo("00", "06", "00", "01", "10", "0001020304050607\n08090a0b0c0d0e0f\n\n") +
             devid_response,
         nothing,
         0,
         {sent(sysi, "06", "01", d16)}},
        {"DataOf271BytesSentWhole",
         {"-n", "06", "-o", "01", "-d", d271},
         devid_script,
         echo("00", "06", "00", "01", "10f", dump(d271)) + devid_response,
         nothing,
         0,
         {sent(sysi, "06", "01", d271)}},
        {"DataOf272BytesRefused",
         {"-n", "06", "-o", "01", "-d", d272},
         devid_script,
         nothing,
         refused('d'),
         1,
         {}},
        {"HelpAfterValidOption",
         {"-n", "06", "-h", "-o", "zz"},
         devid_script,
         usage_text,
         nothing,
         0,
         {}},
        {"RejectedOptionBeforeHelp", {"-n", "6", "-h"}, devid_script, nothing, refused('n'), 1, {}},
        {"UnknownOptionIgnored",
         {"-x", "-n", "06", "-o", "01", "stray"},
         devid_script,
         devid_echo + devid_response,
         std::string(BMCPOKE) + ": invalid option -- 'x'\n",
         0,
         {devid_sent}},
    };
}

// A value left off: getopt's message, then the option's own refusal, and
// nothing reaches the BMC.
std::vector<Case> missingValueCases() {
    // The part that differs between these cases; the expected error text is put together from it
    // in the loop.
    struct Missing {
        const char* name;
        std::vector<std::string> args;
        char option;
    };
    // The option under test has to be the last word of its list, because getopt would take a
    // following word as its value. The letter on the right must be that same option.
    const Missing missing[] = {
        {"NetFn", {"-n"}, 'n'},
        {"Command", {"-n", "06", "-o"}, 'o'},
        {"Data", {"-n", "00", "-o", "02", "-d"}, 'd'},
        {"Lun", {"-n", "06", "-o", "01", "-l"}, 'l'},
        {"SlaveAfterUnknownOption", {"-x", "-n", "06", "-o", "01", "-s"}, 's'},
    };
    std::vector<Case> cases;
    for (const Missing& m : missing) {
        // getopt reports the missing value first and the tool's own refusal follows, both on
        // standard error.
        std::string err = std::string(BMCPOKE) + ": option requires an argument -- '" + m.option +
                          "'\n" + refused(m.option);
        // getopt complains about -x when it reaches it, before it gets to the option without a
        // value, so that line belongs in front. Indexing is fine because none of the lists above
        // is empty.
        if (m.args[0] == "-x") err.insert(0, std::string(BMCPOKE) + ": invalid option -- 'x'\n");
        // A good answer is scripted although none should be asked for: a request that went out
        // anyway would change both the output and the log.
        cases.push_back(
            {std::string("Missing") + m.name, m.args, devid_script, nothing, err, 1, {}});
    }
    return cases;
}

// Cases in which the command line stays the same and the driver's behaviour varies. The echo is
// printed before the device is opened, so it's expected even where opening fails.
std::vector<Case> exchangeCases() {
    const std::vector<std::string> gdi = {"-n", "06", "-o", "01"};
    // The fake driver logs a request before its outcome is decided, so a failed send still lists
    // one; only failed opens list none. Where an error text ends in a system message, plain() gets
    // the whole text and its fixed beginning, otherwise the same text twice. If /dev/ipmi0 is
    // refused with EACCES and the other paths are absent, "Permission denied" must be reported,
    // not the later ENOENT. An event and a command ahead of the answer are skipped, whereas five
    // events end the wait without data.
    return {
        {"NoDevice",
         gdi,
         "fail open ENOENT always\n",
         devid_echo,
         openFailed("No such file or directory") + "\n",
         1,
         {}},
        // /dev/ipmi0 as a non-root user finds it: mode 0600, the others absent.
        {"DeviceNotPermitted",
         gdi,
         "fail open EACCES always /dev/ipmi0\nfail open ENOENT always /dev/ipmi/0\n"
         "fail open ENOENT always /dev/ipmidev/0\n",
         devid_echo,
         openFailed("Permission denied") + "\n",
         1,
         {}},
        {"SecondDevicePath",
         gdi,
         "fail open ENOENT always /dev/ipmi0\n" + devid_script,
         devid_echo + devid_response,
         nothing,
         0,
         {devid_sent}},
        {"SendFails",
         gdi,
         "fail send EIO\n",
         devid_echo,
         plain("ioctl IPMICTL_SEND_COMMAND failed: Input/output error",
               "ioctl IPMICTL_SEND_COMMAND failed: ") +
             "\n",
         1,
         {devid_sent}},
        {"SelectFails",
         gdi,
         "fail poll ENOMEM\n",
         devid_echo,
         plain("select failed: Cannot allocate memory", "select failed: ") + "\n",
         1,
         {devid_sent}},
        {"SignalDuringTheWait",
         gdi,
         "request\ninterrupted 10\nresponse 0020000000020700000000\n",
         devid_echo + devid_response,
         nothing,
         0,
         {devid_sent}},
        {"LongestResponse",
         gdi,
         "request\nresponse " + hexBytes(0, 272) + "\n",
         devid_echo + "Response:\n" + dump(hexBytes(0, 272)),
         nothing,
         0,
         {devid_sent}},
        {"ReportedLengthBeyondTheBuffer",
         gdi,
         "request\nclaim 400 00\n",
         devid_echo,
         plain("ioctl IPMICTL_RECEIVE_MSG reported more data than the buffer holds",
               "ioctl IPMICTL_RECEIVE_MSG reported more data than the buffer holds") +
             "\n",
         1,
         {devid_sent}},
        {"SelectReadyWithoutDescriptor",
         gdi,
         "request\nnotReady\n",
         devid_echo,
         plain("select after ioctl IPMICTL_SEND_COMMAND failed for unknown reasons",
               "select after ioctl IPMICTL_SEND_COMMAND failed for unknown reasons") +
             "\n",
         1,
         {devid_sent}},
        {"ReceiveFails",
         gdi,
         "fail receive EBADF\n" + devid_script,
         devid_echo,
         plain("ioctl IPMICTL_RECEIVE_MSG failed: Bad file descriptor",
               "ioctl IPMICTL_RECEIVE_MSG failed: ") +
             "\n",
         1,
         {devid_sent}},
        {"WrongReceiveType",
         gdi,
         "request\ntype 4\n",
         devid_echo,
         "reply message has wrong type: 4\n",
         1,
         {devid_sent}},
        {"TimeOutIsAFailure",
         gdi,
         "request\ntimeout\n",
         devid_echo,
         "no data received.\n",
         1,
         {devid_sent}},
        {"EventsThenResponse",
         gdi,
         "request\nevent\ncommand\nresponse 0020000000020700000000\n",
         devid_echo + devid_response,
         nothing,
         0,
         {devid_sent}},
        {"FiveEvents",
         gdi,
         "request\nevent\nevent\nevent\nevent\nevent\nresponse 00\n",
         devid_echo,
         "no data received.\n",
         1,
         {devid_sent}},
        {"LateAnswerSkipped",
         gdi,
         "request\notherMsgid 00ff\nresponse 0020000000020700000000\n",
         devid_echo + devid_response,
         nothing,
         0,
         {devid_sent}},
        {"OnlyALateAnswer",
         gdi,
         "request\notherMsgid 00ff\ntimeout\n",
         devid_echo,
         "no data received.\n",
         1,
         {devid_sent}},
        {"ResponseWithoutData",
         gdi,
         "request\nresponse\n",
         devid_echo,
         "no data received.\n",
         1,
         {devid_sent}},
    };
}

// Cases for -t. The report goes to standard output after the exchange and doesn't alter the exit
// status: a timed-out run still prints it and returns 1. When the tick rate is zero, negative or
// unreadable, or one of the clock readings fails, the report is left out and the response and
// status 0 stay as they were.
std::vector<Case> timingCases() {
    const std::vector<std::string> gdi_t = {"-n", "06", "-o", "01", "-t"};
    const std::string ok = devid_echo + devid_response;
    // The digits after the point are the ticks left over, padded to a width that follows the rate.
    // With 1024 ticks a second, 2029 - 1000 = 1029 ticks are one second and 5 ticks, shown as
    // 1.0005; with 1 tick a second, 157 show as 157.0. In the wrapped case, LONG_MAX - 56 to
    // LONG_MIN + 100 is 56 + 1 + 100 = 157 ticks, and the seconds from the maximum to its negative
    // are 2, less 0.9 plus 0.0001.
    return {
        {"HundredTicksBorrowsASecond",
         gdi_t,
         devid_script + "clkTck 100\n" + clocks,
         ok + report("1.100100", "1.57", "0.05", "0.53"),
         nothing,
         0,
         {devid_sent}},
        {"ThousandTicks",
         gdi_t,
         devid_script + "clkTck 1000\n" + clocks,
         ok + report("1.100100", "0.157", "0.005", "0.053"),
         nothing,
         0,
         {devid_sent}},
        {"TicksOf1024ShowFourDigits",
         gdi_t,
         devid_script + "clkTck 1024\ntimes 1000 5 7\ntimes 2029 10 60\ntod 5 1\ntod 7 2\n",
         ok + report("2.000001", "1.0005", "0.0005", "0.0053"),
         nothing,
         0,
         {devid_sent}},
        // Counters that wrapped between the readings: still 157, 5 and 53
        // ticks, and 1.100100 seconds (the clock wraps at time_t's width, 32
        // bits where the C library has no 64-bit time_t).
        {"WrappedCounters",
         gdi_t,
         devid_script + "clkTck 100\ntimes " + std::to_string(LONG_MAX - 56) + " " +
             std::to_string(LONG_MAX) + " 7\ntimes " + std::to_string(LONG_MIN + 100) + " " +
             std::to_string(LONG_MIN + 4) + " 60\ntod " +
             std::to_string(std::numeric_limits<time_t>::max()) + " 900000\ntod " +
             std::to_string(-std::numeric_limits<time_t>::max()) + " 100\n",
         ok + report("1.100100", "1.57", "0.05", "0.53"),
         nothing,
         0,
         {devid_sent}},
        {"OneTickPerSecond",
         gdi_t,
         devid_script + "clkTck 1\n" + clocks,
         ok + report("1.100100", "157.0", "5.0", "53.0"),
         nothing,
         0,
         {devid_sent}},
        {"ReportAlsoAfterTimeOut",
         gdi_t,
         "request\ntimeout\nclkTck 100\n" + clocks,
         devid_echo + report("1.100100", "1.57", "0.05", "0.53"),
         "no data received.\n",
         1,
         {devid_sent}},
        {"NoReportWithoutOption",
         {"-n", "06", "-o", "01"},
         devid_script + "clkTck 100\n" + clocks,
         ok,
         nothing,
         0,
         {devid_sent}},
        {"NoTickRate", gdi_t, devid_script + "clkTck 0\n" + clocks, ok, nothing, 0, {devid_sent}},
        {"NegativeTickRate",
         gdi_t,
         devid_script + "clkTck -1\n" + clocks,
         ok,
         nothing,
         0,
         {devid_sent}},
        {"NoTickRateRead",
         gdi_t,
         devid_script + "fail sysconf EINVAL\n" + clocks,
         ok,
         nothing,
         0,
         {devid_sent}},
        {"FirstTimesFails",
         gdi_t,
         devid_script + "clkTck 100\nfail times EINVAL\ntod 1 0\n",
         ok,
         nothing,
         0,
         {devid_sent}},
        {"SecondTimesFails",
         gdi_t,
         devid_script + "clkTck 100\ntimes 1 0 0\nfail times EINVAL 1 2\ntod 1 0\n",
         ok,
         nothing,
         0,
         {devid_sent}},
        {"FirstClockFails",
         gdi_t,
         devid_script + "clkTck 100\ntimes 1 0 0\nfail gettimeofday EINVAL\n",
         ok,
         nothing,
         0,
         {devid_sent}},
        {"SecondClockFails",
         gdi_t,
         devid_script + "clkTck 100\ntimes 1 0 0\ntod 1 0\nfail gettimeofday EINVAL 1 2\n",
         ok,
         nothing,
         0,
         {devid_sent}},
        {"ClockFailureAfterOpenFailureChangesNothing",
         gdi_t,
         "fail open ENOENT always\nclkTck 100\nfail times EINVAL always\n",
         devid_echo,
         openFailed("No such file or directory") + "\n",
         1,
         {}},
    };
}

// Shared by the four case lists instantiated at the end, so a new case needs only a table entry
// and no test code.
class Bmcpoke : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const std::string missing = cli::missingLauncher();
        // A skip raised in SetUp also keeps the test body from running, so a machine without the
        // needed launcher reports skipped cases rather than failed ones.
        if (!missing.empty()) GTEST_SKIP() << missing;
    }
};

TEST_P(Bmcpoke, OutputStatusAndRequests) {
    const Case& c = GetParam();
    // The run comes first because the expected text can't be completed without the process id it
    // returns.
    Outcome o = run(c.args, c.script);
    std::string out = c.out;
    const size_t p = out.find("{pid}");
    // 5 is the length of "{pid}". Cases without a report have no marker and are compared as
    // written.
    if (p != std::string::npos) out.replace(p, 5, std::to_string(o.pid));
    cli::expectExactly(out, c.err, c.status, o);
    // Comparing whole lists checks the number and order of the requests as well as their content.
    EXPECT_EQ(c.sent, o.sent);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within one instantiation, so each case name has to keep to that.
std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Output lost on a full device fails the run, whatever the BMC answered;
// the request itself still goes out.
TEST(BmcpokeOutput, LostOutputIsAFailure) {
    // Writes to /dev/full fail with ENOSPC, which is how the loss is produced; not each system or
    // container offers the device.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full";
    const std::string lost = "Could not write standard output.\n";
    Outcome o = run({"-n", "06", "-o", "01"}, devid_script, "/dev/full");
    EXPECT_EQ(lost, o.err);
    EXPECT_EQ(1, o.status);
    EXPECT_EQ(std::vector<std::string>{devid_sent}, o.sent);

    // The help text is output as well: losing it turns the status 0 of a normal -h into 1. No
    // script is needed because -h sends nothing.
    o = run({"-h"}, "", "/dev/full");
    EXPECT_EQ(lost, o.err);
    EXPECT_EQ(1, o.status);
}

// A program under test holds only the three standard streams, as it would
// from a shell: the runner's own descriptors stay behind.
TEST(CliRunner, ProgramStartsWithTheStandardStreamsAlone) {
    if (cli::valgrind() != nullptr) GTEST_SKIP() << "memcheck holds descriptors of its own";
    // No preload: a 32-bit stand-in would not load into the shell.
    const cli::Program shell = {"/bin/sh", "", "FAKE_IPMI_SCRIPT", ""};
    // $$ is the process id of the shell the runner started, so the listing shows the descriptors
    // handed down to it. ls writes one name to a line here because its output goes to a file, not
    // a terminal.
    const cli::Outcome o = cli::run(shell, {"-c", "ls /proc/$$/fd"}, "");
    cli::expectExactly("0\n1\n2\n", "", 0, o);
}

// The clocks are read around the exchange alone, after the device is open.
TEST(BmcpokeTiming, CoversOnlyTheExchange) {
    Outcome o = run({"-n", "06", "-o", "01", "-t"}, devid_script + "clkTck 100\n" + clocks);
    // A single open comes first, then both clocks, the request and both clocks again, with times
    // read before gettimeofday on each side. The extra parentheses keep the macro from splitting
    // the braced list at its commas.
    EXPECT_EQ((std::vector<std::string>{"open /dev/ipmi0", "times", "gettimeofday", devid_sent,
                                        "times", "gettimeofday"}),
              o.events);
}

// Each directive reads its words strictly: a mistyped one stops the run
// instead of scripting a 0 or nothing.
TEST(BmcpokeScript, MistypedDirectivesStopTheRun) {
    // Pairs of a script with one mistake and the complaint it must cause. In the word-count
    // messages the first number is what the directive takes and the second what it got. Bad hex
    // includes an odd digit count, as in "000". What counts as a number depends on the directive:
    // claim refuses -1, while clkTck takes it in the negative tick rate case. The twenty nines of
    // the last entry exceed any 64-bit integer.
    const struct {
        const char* script;
        const char* message;
    } cases[] = {
        {"clkTck abc\n", "fake_ipmi: clkTck: no number \"abc\""},
        {"request\nresponse 00zz\n", "fake_ipmi: response: no hex bytes \"00zz\""},
        {"request\nresponse 000\n", "fake_ipmi: response: no hex bytes \"000\""},
        {"request\ntype 1x 00\n", "fake_ipmi: type: no number \"1x\""},
        {"request\nclaim -1\n", "fake_ipmi: claim: no number \"-1\""},
        {"request\ninterrupted\n", "fake_ipmi: interrupted: 1 words, not 0"},
        {"request\ntimeout 5\n", "fake_ipmi: timeout: 0 words, not 1"},
        {"times 1 2\n", "fake_ipmi: times: 3 words, not 2"},
        {"tod 0 1 0\n", "fake_ipmi: tod: 2 words, not 3"},
        {"tod 99999999999999999999 0\n", "fake_ipmi: tod: no number"},
    };
    for (const auto& c : cases) cli::expectRefused(bmcpoke, c.script, c.message);
}

INSTANTIATE_TEST_SUITE_P(Options, Bmcpoke, ::testing::ValuesIn(optionCases()), caseName);
INSTANTIATE_TEST_SUITE_P(MissingValue, Bmcpoke, ::testing::ValuesIn(missingValueCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Exchange, Bmcpoke, ::testing::ValuesIn(exchangeCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Timing, Bmcpoke, ::testing::ValuesIn(timingCases()), caseName);

}  // namespace
