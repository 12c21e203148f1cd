# shellcheck shell=dash # sourced by the guest's busybox sh (an ash)
# Helpers for the scenarios that run inside the test VM.

# Loads the kernel IPMI driver (the KCS/BT modules, or the ones named) and
# waits for its device node.
ipmi_load() {
    [ $# -gt 0 ] || set -- ipmi_msghandler ipmi_devintf ipmi_si
    for m in "$@"; do
        insmod "/qel/mod/$m.ko" || echo "@@@ note insmod $m failed"
    done
    i=0
    while [ ! -c /dev/ipmi0 ] && [ $i -lt 100 ]; do
        usleep 100000
        i=$((i + 1))
    done
    [ -c /dev/ipmi0 ] || echo "@@@ note no /dev/ipmi0"
}

# run NAME COMMAND...: runs the command and reports its standard output,
# standard error and exit status, the streams base64-encoded so that every
# byte reaches the host unchanged.
run() {
    name=$1
    shift
    "$@" >/tmp/out 2>/tmp/err </dev/null
    rc=$?
    echo "@@@ result $name $rc"
    base64 </tmp/out
    echo "@@@ stderr"
    base64 </tmp/err
    echo "@@@ end"
}
