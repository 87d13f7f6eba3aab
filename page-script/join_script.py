#!/usr/bin/env python3
"""Build step: joins the page script's parts into one text with the platform's domain
written in, and writes it both as a .js file (for the tests) and as C++ source.

The domain goes in as a JSON string, which is also a valid JavaScript string literal,
so no setting can change the script's code.

usage: join_script.py DOMAIN OUT.js OUT.cc DESKTOP_BRIDGE LAUNCHER_GUARD INSTALL_BRIDGE
"""
import json
import sys

PLACEHOLDER = "__VARLO_DOMAIN__"


def read_part(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return text.rstrip("\n") + "\n"


def cxx_literal(text):
    """The text as adjacent C++ string literals, one per line; bytes outside printable
    ASCII are written as three-digit octal escapes, which cannot run into what follows."""
    named = {ord('"'): '\\"', ord("\\"): "\\\\", 0x0A: "\\n"}
    lines = []
    current = []
    for byte in text.encode("utf-8"):
        if byte in named:
            current.append(named[byte])
        elif 0x20 <= byte < 0x7F:
            current.append(chr(byte))
        else:
            current.append("\\%03o" % byte)
        if byte == 0x0A:
            lines.append('    "' + "".join(current) + '"')
            current = []
    if current:
        lines.append('    "' + "".join(current) + '"')
    return "\n".join(lines)


def main(argv):
    if len(argv) != 7:
        sys.stderr.write(__doc__)
        return 2
    domain, out_js, out_cc = argv[1:4]
    if not domain:
        sys.stderr.write("join_script.py: the platform's domain is empty\n")
        return 1
    desktop_bridge, launcher_guard, install_bridge = (read_part(p) for p in argv[4:7])
    # The launcher guard is set off from the bridge by one empty line.
    script = desktop_bridge + "\n" + launcher_guard + install_bridge
    script = script.replace(PLACEHOLDER, json.dumps(domain, ensure_ascii=True))

    with open(out_js, "w", encoding="utf-8", newline="\n") as f:
        f.write(script)
    with open(out_cc, "w", encoding="ascii", newline="\n") as f:
        f.write("// Generated from page-script/*.js by join_script.py; do not edit.\n"
                "#include \"page_script.h\"\n\n"
                "namespace varlo {\n"
                "namespace {\n\n"
                "constexpr char kText[] =\n" + cxx_literal(script) + ";\n\n"
                "}  // namespace\n\n"
                "constinit const std::string_view SHELL_PAGE_SCRIPT{kText, sizeof kText - 1};\n\n"
                "}  // namespace varlo\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
