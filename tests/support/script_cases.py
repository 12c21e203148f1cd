"""The command line of a test script of cases (qel_add_script_cases,
cmake/QelTesting.cmake): `script list` names its cases, `script CASE ARGS...`
runs one, whose AssertionError is its failure and whose return value (77:
skipped) its status."""
import sys


def main(cases, parse):
    """parse(ARGS) reads the arguments before the case runs."""
    if sys.argv[1:] == ["list"]:
        print("\n".join(cases))
        sys.exit(0)
    parse(sys.argv[2:])
    try:
        sys.exit(cases[sys.argv[1]]() or 0)
    except AssertionError as e:
        print(f"FAILED: {e}")
        sys.exit(1)
