#!/usr/bin/env python3
"""The manual pages: man and groff render them without a warning, and each
page holds what the README says about its program (every option of the
option table, every quoted message or value, every line of the usage,
output and example blocks) and every text its program and the library part
it uses print.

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


def code_texts(program):
    """Texts the program prints, and the messages of the library code it runs."""
    def read(name):
        with open(os.path.join(SRC, name)) as f:
            return f.read()
    main = read(program + ".cpp")
    if program == "bmcpoke":
        main += read("bmcpokeOptions.cpp")
    texts = re.findall(r'std::c(?:out|err)\s*<<\s*"([^"]+)"', main)
    texts += re.findall(r'printTicks\("([^"]+)"', main)
    if program == "bmcpoke":
        # The driver channel; the identity classes that follow it are not run.
        lib = read("qelIpmi.cpp").split("QelIpmiDeviceIdData::")[0]
        # bmcpoke asks only for the system interface or IPMB.
        found = re.findall(r'QelIpmiError\((?:std::string\()?"([^"]+)"', lib)
        texts += [m for m in found if m != "Address Type not supported"]
    else:
        # The snapshot taken at start; later failures go to the system log.
        lib = read("qelIp.cpp")
        ctor = lib[lib.index("QelIp::QelIp()"):]
        ctor = ctor[:ctor.index("\n}\n")]
        texts += re.findall(r'QelIpError\("([^"]+)"', ctor)
    return [t.strip() for t in texts if len(t.strip()) > 1]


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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
