#!/bin/sh
# Makes the seeds of one layout whose DWARF lies in more than one file,
# from the two-unit program of layout_main.c and layout_other.c:
#   dwz      dwz's alternate file, named by .gnu_debugaltlink
#   sup      the same through DWARF 5's .debug_sup and its forms
#   partial  dwz on the program alone: partial and imported units in it
#   split    the unit of main in split.dwo, with a skeleton in the program
#   package  both units' split DWARF gathered into prog.dwp
# Usage: layout_seed.sh KIND CC DWARF SOURCES WORK LAYOUT PROGRAM INFO [TOOL]
# writes LAYOUT (the four files of fuzz_layouts, framed), PROGRAM (the
# program alone, for fuzz_translate) and INFO.prog, INFO.other (.debug_info
# and .debug_abbrev of the program and of its other file, for
# fuzz_dwarf_info; INFO.other is not made for "partial"). TOOL is dwz, or
# the package tool.
set -eu
kind=$1 cc=$2 dwarf=$3 sources=$4 work=$5 layout=$6 program=$7 info=$8 tool=${9:-}
rm -rf "$work"
mkdir -p "$work" "$(dirname "$layout")" "$(dirname "$program")" "$(dirname "$info")"
cd "$work"
flags="-g -gdwarf-$dwarf -O1"
# Small programs, without start files, and without the page padding that
# would make most of the seed zeros.
link="-nostartfiles -Wl,-e,main -Wl,-z,noseparate-code"

# sections FILE OUT [SUFFIX]: the input of fuzz_dwarf_info from FILE.
sections() {
    objcopy --dump-section ".debug_info${3:-}=$2.i" --dump-section ".debug_abbrev${3:-}=$2.a" "$1" "$2.copy"
    python3 -c "import sys,struct; a=open(sys.argv[1],'rb').read(); b=open(sys.argv[2],'rb').read(); open(sys.argv[3],'wb').write(struct.pack('<I',len(a))+a+b)" \
        "$2.i" "$2.a" "$2"
    rm -f "$2.i" "$2.a" "$2.copy"
}

alt=- dwo=- dwp=-
case $kind in
dwz | sup | partial)
    $cc $flags $link "$sources/layout_main.c" "$sources/layout_other.c" -o prog
    if [ "$kind" = partial ]; then
        "$tool" prog
    else
        # dwz shares entries only between two files at least.
        cp prog twin
        extra=
        [ "$kind" = sup ] && extra=-5
        "$tool" $extra -m prog.alt -M prog.alt prog twin
        alt=prog.alt
        sections prog.alt "$info.other"
    fi
    ;;
split)
    # The compilation directory is mapped to one that does not exist, so
    # that split.dwo is looked for beside the program, where the fuzz
    # target writes it.
    $cc $flags -gsplit-dwarf "-fdebug-prefix-map=$work=/whereat-fuzz-gone" -c "$sources/layout_main.c" -o split.o
    $cc $flags -c "$sources/layout_other.c" -o other.o
    $cc $link split.o other.o -o prog
    dwo=split.dwo
    sections split.dwo "$info.other" .dwo
    ;;
package)
    $cc $flags -gsplit-dwarf -c "$sources/layout_main.c" -o main.o
    $cc $flags -gsplit-dwarf -c "$sources/layout_other.c" -o other.o
    $cc $link main.o other.o -o prog
    "$tool" -e prog -o prog.dwp
    # Only the package is to be read, never the .dwo files it was made of.
    rm -f main.dwo other.dwo
    dwp=prog.dwp
    sections prog.dwp "$info.other" .dwo
    ;;
*)
    echo "layout_seed.sh: unknown layout $kind" >&2
    exit 2
    ;;
esac
sections prog "$info.prog"
cp prog "$program"
python3 -c "
import sys, struct
parts = [open(f, 'rb').read() if f != '-' else b'' for f in sys.argv[2:6]]
framed = b''.join(struct.pack('<I', len(p)) + p for p in parts[:3]) + parts[3]
open(sys.argv[1], 'wb').write(framed)" "$layout" prog "$alt" "$dwo" "$dwp"
