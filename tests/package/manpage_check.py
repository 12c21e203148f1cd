#!/usr/bin/env python3
"""The manual pages: man and groff render them without a warning, and each
page holds what the README says about its program (every option of the
option table, every quoted message or value, every line of the usage,
output and example blocks) and every text its program and the library part
it uses print, bmcpoke's refusals of a value each under its own option.

usage: manpage_check.py README SRC PAGE...   (PAGE named like bmcpoke.8)"""
import os
import re
import subprocess
import sys
import unittest

README, SRC, PAGES = sys.argv[1], sys.argv[2], sys.argv[3:]
# Quoted in the README's section of a program but about the tree, not it.
def not_about_the_program(text):
    return text.startswith("bench/")


def section(text, title):
    m = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(title), text, re.S | re.M)
    return m.group(1)


def readme_items(sec):
    """(options, quoted strings, block lines) of one README section."""
    options = re.findall(r"^\| `(-\w)` \|", sec, re.M)
    prose = re.sub(r"^```.*?^```", "", sec, flags=re.S | re.M)
    quoted = re.findall(r'"([^"\n]+)"', prose)
    quoted += [q for q in re.findall(r"`([^`\n]+)`", prose) if not not_about_the_program(q)]
    lines = []
    for block in re.findall(r"^```\w*\n(.*?)^```", sec, re.S | re.M):
        for line in block.splitlines():
            line = re.sub(r"\s{2,}#.*$", "", line).rstrip()  # a comment is the README's
            if line:
                lines.append(line)
    return options, quoted, lines


def read_source(name):
    with open(os.path.join(SRC, name)) as f:
        return f.read()


def code_texts(program):
    """Texts the program prints, and the messages of the library code it runs."""
    main = read_source(program + ".cpp")
    if program == "bmcpoke":
        main += read_source("bmcpokeOptions.cpp")
    texts = re.findall(r'std::c(?:out|err)\s*<<\s*"([^"]+)"', main)
    texts += re.findall(r'printTicks\("([^"]+)"', main)
    if program == "bmcpoke":
        # The driver channel; the identity classes that follow it are not run.
        lib = read_source("qelIpmi.cpp").split("QelIpmiDeviceIdData::")[0]
        # bmcpoke asks only for the system interface or IPMB.
        found = re.findall(r'QelIpmiError\((?:std::string\()?"([^"]+)"', lib)
        texts += [m for m in found if m != "Address Type not supported"]
    else:
        # The snapshot taken at start; later failures go to the system log.
        lib = read_source("qelIp.cpp")
        ctor = lib[lib.index("QelIp::QelIp()"):]
        ctor = ctor[:ctor.index("\n}\n")]
        texts += re.findall(r'QelIpError\("([^"]+)"', ctor)
    return [t.strip() for t in texts if len(t.strip()) > 1]


def refusals():
    """bmcpoke's refusal of each option's value, read from their one definition
    (the table `refusals` of bmcpokeOptions.cpp): option letter to text."""
    source = read_source("bmcpokeOptions.cpp")
    table = re.search(r"\bRefusal refusals\[\] = \{(.*?)\};", source, re.S)
    assert table, "no table of refusals in bmcpokeOptions.cpp"
    found = re.findall(r"\{'(\w)',\s*\"([^\"]+)\"\}", table.group(1))
    letters = re.search(r'getopt\(argc, argv, "([^"]+)"\)', source).group(1)
    with_value = re.findall(r"(\w):", letters)
    assert sorted(l for l, _ in found) == sorted(with_value), (
        "refusals for %s, options with a value %s" % ([l for l, _ in found], with_value))
    return dict(found)


def option_entries(text):
    """The rendered OPTIONS section: option letter to its entry."""
    opts = text.split("\nOPTIONS\n", 1)[-1].split("\nOUTPUT\n", 1)[0]
    return dict(re.findall(r"(?ms)^ {7}-(\w)\b(.*?)(?=^ {7}-\w|\Z)", opts))


def render(page):
    """Plain text, each paragraph on one line: nothing is wrapped or hyphenated."""
    r = subprocess.run(["groff", "-man", "-Tascii", "-rLL=2000n", "-P-cbou", page],
                       capture_output=True, text=True, check=True)
    return r.stdout


class Pages(unittest.TestCase):
    def test_no_warnings(self):
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        for page in PAGES:
            with self.subTest(page=page):
                # What lintian runs, and groff with every warning on.
                man = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                                      page], env=env, capture_output=True, text=True)
                self.assertEqual((man.returncode, man.stderr), (0, ""))
                groff = subprocess.run(["groff", "-man", "-ww", "-z", page],
                                       capture_output=True, text=True)
                self.assertEqual((groff.returncode, groff.stderr), (0, ""))

    def test_page_says_what_the_readme_says(self):
        with open(README) as f:
            readme = f.read()
        for page in PAGES:
            program = os.path.basename(page).split(".")[0]
            options, quoted, lines = readme_items(section(readme, program))
            text = render(page)
            body = [line.strip() for line in text.splitlines()]
            opts = text.split("\nOPTIONS\n", 1)[-1].split("\nOUTPUT\n", 1)[0]
            for opt in options:
                with self.subTest(page=page, option=opt):
                    self.assertRegex(opts, r"(?m)^ {7}%s\b" % opt, "no entry in OPTIONS")
            for q in quoted:
                with self.subTest(page=page, quoted=q):
                    self.assertIn(q, text)
            for line in lines:
                with self.subTest(page=page, line=line):
                    self.assertTrue(any(line.strip() in b for b in body), "not in the page")

    def test_page_holds_every_text_of_the_code(self):
        for page in PAGES:
            program = os.path.basename(page).split(".")[0]
            texts = code_texts(program)
            self.assertGreater(len(texts), 5)
            text = render(page)
            for t in texts:
                with self.subTest(page=page, text=t):
                    self.assertIn(t, text)

    def test_refusals_are_the_programs(self):
        with open(README) as f:
            readme = section(f.read(), "bmcpoke")
        pages = [p for p in PAGES if os.path.basename(p).startswith("bmcpoke.")]
        self.assertEqual(len(pages), 1, PAGES)
        entries = option_entries(render(pages[0]))
        for letter, text in refusals().items():
            with self.subTest(option=letter, refusal=text):
                self.assertTrue('"%s"' % text in readme, "not in the README's section")
                self.assertTrue('refused with "%s"' % text in entries.get(letter, ""),
                                "not in the page's entry of -%s" % letter)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
