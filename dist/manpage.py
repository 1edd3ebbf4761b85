#!/usr/bin/env python3
"""Writes the vidrax(1) manual page from the program's own help and listings.

usage: manpage.py OUTPUT SOURCE_DIR PREFIX [WRAPPER...] VIDRAX

The option sections, the component options and the lists of formats,
codecs, filters, protocols and bitstream filters are read from the built
program (run through WRAPPER... when cross-compiled), so the page says what
the binary does; the prose around them lives in this file. The examples are
the README's "Common command lines"; the expression functions are
read from util/expr.cpp.
"""
import re
import subprocess
import sys


def esc(text):
    """Escapes text for roff: backslashes, hyphens, and control characters
    at the start of a line."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def run(cmd, *args):
    out = subprocess.run(cmd + ["-hide_banner", *args], capture_output=True, text=True, check=True)
    return out.stdout


def split_entry(line):
    """'-name arg   text' -> ('-name arg', 'text')."""
    parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
    return parts[0], parts[1] if len(parts) > 1 else ""


def program_options(full_help):
    """The groups of the main option table: [(title, [(syntax, text)])]."""
    groups, current = [], None
    for line in full_help.splitlines():
        if line.endswith("AVOptions:"):
            break
        if line.endswith(":") and not line.startswith(("-", " ")):
            current = (line[:-1], [])
            groups.append(current)
        elif line.startswith("-") and current is not None:
            current[1].append(split_entry(line))
    return [g for g in groups if g[1]]


def component_options(full_help):
    """The options of each component class: [(class, [(name, type, flags, text, [(const, text)])])]."""
    classes, current, entry = [], None, None
    started = False
    for line in full_help.splitlines():
        if line.endswith("AVOptions:"):
            started = True
            current = (line[: -len(" AVOptions:")], [])
            classes.append(current)
            entry = None
            continue
        if not started or current is None or not line.strip():
            continue
        m = re.match(r"^  (-\S+)\s+(<\S+>)?\s*(\S{11})\s?(.*)$", line)
        if m:
            entry = (m.group(1), m.group(2) or "", m.group(3), m.group(4), [])
            current[1].append(entry)
            continue
        m = re.match(r"^     (\S+)\s+(\S{11})?\s?(.*)$", line)
        if m and entry is not None:
            entry[4].append((m.group(1), m.group(3)))
    return [c for c in classes if c[1]]


def listing(text, pattern):
    rows = []
    for line in text.splitlines():
        m = re.match(pattern, line)
        if m:
            rows.append(m.groups())
    return rows


def readme_examples(path):
    text = open(path, encoding="utf-8").read()
    m = re.search(r"## Common command lines\s*```sh\n(.*?)```", text, re.S)
    rows = []
    for line in (m.group(1) if m else "").splitlines():
        cmd, _, note = line.partition(" # ")
        if cmd.strip():
            rows.append((cmd.strip(), note.strip()))
    return rows


PROSE_DESCRIPTION = """\
vidrax reads media from files, pipes and other inputs, demuxes them into
packets, copies the packets or decodes them, sends the frames through filter
graphs, encodes them, and muxes the results into one or more outputs.
It shows a progress line while it works and stops cleanly on q, Ctrl-C or a
signal, finishing every output file.
.PP
Options apply to the next input (\\fB\\-i\\fR) or output file named after
them; global options may appear anywhere. Options taking a stream specifier
(\\fB\\-c:a\\fR, \\fB\\-b:v:1\\fR) apply to the matching streams only.
"""

PROSE_SPECIFIERS = """\
A stream specifier follows an option name after a colon and selects the
streams the option applies to:
.TP
.I N
the stream with index N.
.TP
.BR v ", " V ", " a ", " s ", " d ", " t " [" :N ]
streams of that type (V: video that is not an attached picture), or the
N\\-th of them.
.TP
.BI p: program " [" :N ]
streams of a program.
.TP
.BI # id " or " i: id
the stream with that format\\-specific id.
.TP
.BI m: key " [" :value ]
streams carrying that metadata (with that value).
.TP
.B u
streams whose parameters are all known.
"""

PROSE_SYNTAX = """\
.SS Expressions
Many options and filter parameters are arithmetic expressions: numbers
(with SI suffixes such as K, M, G, and "i" for powers of 1024 and "B" for
bytes), the constants PI, E and PHI, the operators + \\- * / ^ and
comparison through functions, and the functions
%s.
Filters add their own variables (for example \\fBiw\\fR and \\fBih\\fR in
\\fBscale\\fR).
.SS Durations
A duration is \\fI[\\-][HH:]MM:SS[.m...]\\fR or \\fI[\\-]S+[.m...][s|ms|us]\\fR:
"55", "0.2", "200ms", "12:03:45" and "23.189" are all valid.
.SS Dates
A date is \\fInow\\fR or \\fI[(YYYY\\-MM\\-DD|YYYYMMDD)[T|t| ]]((HH:MM:SS[.m...])|(HHMMSS[.m...]))[Z]\\fR.
.SS Sizes and rates
A video size is \\fIWxH\\fR or a name such as "hd720" or "vga"; a frame
rate is a number, a fraction "30000/1001", or a name such as "ntsc" or
"pal". Colours are names (see \\fB\\-colors\\fR) or "#RRGGBB[AA]", with an
optional "@alpha".
"""

PROSE_NETWORK = """\
Inputs and outputs may be URLs: \\fItcp://host:port\\fR,
\\fIudp://host:port\\fR (\\fIudp://@:port\\fR receives on every interface),
\\fIunix:/path\\fR, \\fItls://host:port\\fR and \\fIcrypto:URL\\fR.
With \\fB\\-listen 1\\fR vidrax waits for a peer instead of connecting to
one. A listener whose host is empty (\\fItcp://:1234\\fR) accepts
connections on every network interface of the machine, not only on the
loopback one: give a host (\\fItcp://127.0.0.1:1234\\fR) to limit it.
TLS verifies the peer's certificate and host name by default, against
\\fB\\-ca_file\\fR or the system's certificate bundle;
\\fB\\-tls_verify 0\\fR turns the check off.
"""

PROSE_HARDWARE = """\
On the board, the video hardware is reached through V4L2. Hardware devices
are created with \\fB\\-init_hw_device\\fR and chosen with \\fB\\-hwaccel\\fR,
\\fB\\-hwaccel_device\\fR and \\fB\\-filter_hw_device\\fR;
\\fB\\-hwaccels\\fR lists the methods this build knows. Hardware frames
move to and from memory through the \\fBhwupload\\fR and \\fBhwdownload\\fR
filters where they are built in.
"""

PROSE_EXIT = """\
.TP
.B 0
every output was written.
.TP
.B 1
an error stopped the run (a message says which).
.TP
.B 69
more decoding errors than \\fB\\-max_error_rate\\fR allows.
.TP
.B 255
the run was stopped by a signal (Ctrl\\-C, SIGTERM); the outputs are
finished and valid.
"""

PROSE_ENVIRONMENT = """\
.TP
.B VIDRAX_DATADIR
the first folder searched for preset files (\\fB\\-pre\\fR, \\fB\\-fpre\\fR).
.TP
.B HOME
\\fI~/.vidrax\\fR is searched for preset files after VIDRAX_DATADIR.
.TP
.B VXREPORT
like \\fB\\-report\\fR: writes a report file; "file=NAME" names it and
"level=N" sets its log level.
.TP
.BR AV_LOG_FORCE_NOCOLOR ", " AV_LOG_FORCE_COLOR ", " AV_LOG_FORCE_256COLOR
turn colour in log lines off or on, whatever the terminal.
.TP
.B TMPDIR
where temporary files go.
"""

PROSE_FILES = """\
.TP
.I %s/share/vidrax/*.vxpreset
preset files installed with the program, searched last.
.TP
.I ~/.vidrax/*.vxpreset
your own preset files.
.TP
.I PROGRAM\\-YYYYMMDD\\-HHMMSS.log
the report written by \\fB\\-report\\fR in the current folder.
"""


def main():
    out_path, source, prefix = sys.argv[1], sys.argv[2], sys.argv[3]
    cmd = sys.argv[4:]
    readme = source + "/README.md"
    version = run(cmd, "-version").splitlines()[0].split()
    version = version[2] if len(version) > 2 else ""
    full = run(cmd, "-h", "full")
    fns = re.findall(r"\{\"(\w+)\", N_\w+\}", open(source + "/util/expr.cpp").read())

    o = []
    w = o.append
    w('.TH VIDRAX 1 "" "vidrax %s" "User Commands"' % esc(version))
    w(".SH NAME")
    w("vidrax \\- media transcoder for files, pipes, network inputs and V4L2 hardware")
    w(".SH SYNOPSIS")
    w(".B vidrax")
    w(".RI [ global_options ]")
    w('.RI "{[" input_file_options "] "')
    w(".B \\-i")
    w(".IR input_url }...")
    w('.RI "{[" output_file_options "] " output_url }...')
    w(".SH DESCRIPTION")
    w(PROSE_DESCRIPTION.rstrip())
    w(".SH STREAM SPECIFIERS")
    w(PROSE_SPECIFIERS.rstrip())
    w(".SH OPTIONS")
    for title, entries in program_options(full):
        w(".SS " + esc(title))
        for syntax, text in entries:
            name, _, arg = syntax.partition(" ")
            w(".TP")
            w(".B " + esc(name) + ((" \\fI" + esc(arg) + "\\fR") if arg else ""))
            w(esc(text) if text else "(no description)")
    w(".SH COMPONENT OPTIONS")
    w("Options of the decoders, encoders, formats, protocols and filters, given")
    w("on the command line like the options above or, for filters, as")
    w("\\fIname=value\\fR pairs. The letters show where an option applies:")
    w("E encoding, D decoding, F filtering, V video, A audio, S subtitles, X export,")
    w("R read-only, B bitstream filters, T run-time command, P deprecated.")
    for cls, entries in component_options(full):
        w(".SS " + esc(cls))
        for name, typ, flags, text, consts in entries:
            w(".TP")
            w(".B " + esc(name) + ((" \\fI" + esc(typ) + "\\fR") if typ else "") + " \\fR(" + esc(flags) + ")")
            w(esc(text) if text else "(no description)")
            if consts:
                w(".RS")
                for const, ctext in consts:
                    w(".TP")
                    w(".B " + esc(const))
                    w(esc(ctext) if ctext else "(no description)")
                w(".RE")
    w(".SH EXPRESSIONS AND SYNTAX")
    w((PROSE_SYNTAX % ", ".join(esc(f) for f in fns)).rstrip())

    def table(title, intro, rows):
        w(".SH " + title)
        w(intro)
        for name, text in rows:
            w(".TP")
            w(".B " + esc(name))
            w(esc(text))

    formats = listing(run(cmd, "-formats"), r"^ ([D ])([E ]) (\S+)\s+(.*)$")
    table("FORMATS", "D: read (demuxer), E: written (muxer).",
          [(n, ("%s%s " % (d.strip(), e.strip())) + t) for d, e, n, t in formats])
    codecs = listing(run(cmd, "-codecs"), r"^ ([D.])([E.])(\S{4}) (\S+)\s+(.*)$")
    table("CODECS", "The codecs this build decodes (D) or encodes (E).",
          [(n, d.replace(".", "") + e.replace(".", "") + " " + t) for d, e, _, n, t in codecs
           if d != "." or e != "."])
    filters = listing(run(cmd, "-filters"), r"^ \S{3} (\S+)\s+(\S+->\S+)\s+(.*)$")
    table("FILTERS", "Used in \\fB\\-vf\\fR, \\fB\\-af\\fR and \\fB\\-filter_complex\\fR; "
          "\\fB\\-h filter=\\fIname\\fR shows a filter's options.",
          [(n, io + "  " + t) for n, io, t in filters])
    w(".SH PROTOCOLS")
    proto = run(cmd, "-protocols")
    inputs = proto.split("Output:")[0].split("Input:")[-1].split()
    outputs = proto.split("Output:")[-1].split()
    w("Input: " + esc(", ".join(inputs)) + ".")
    w(".br")
    w("Output: " + esc(", ".join(outputs)) + ".")
    w(".SH BITSTREAM FILTERS")
    bsfs = [l.strip() for l in run(cmd, "-bsfs").splitlines()[1:] if l.strip()]
    w("Used with \\fB\\-bsf\\fR: " + esc(", ".join(bsfs)) + ".")
    w(".SH NETWORK")
    w(PROSE_NETWORK.rstrip())
    w(".SH HARDWARE")
    w(PROSE_HARDWARE.rstrip())
    w(".SH EXIT STATUS")
    w(PROSE_EXIT.rstrip())
    w(".SH ENVIRONMENT")
    w(PROSE_ENVIRONMENT.rstrip())
    w(".SH FILES")
    w((PROSE_FILES % esc(prefix)).rstrip())
    w(".SH EXAMPLES")
    for example, note in readme_examples(readme):
        w(".TP")
        w("\\fB" + esc(example) + "\\fR")
        w(esc(note) if note else "")
    w(".SH SEE ALSO")
    w("\\fBvidrax \\-h full\\fR for every option in one listing.")
    open(out_path, "w", encoding="utf-8").write("\n".join(o) + "\n")


if __name__ == "__main__":
    main()
