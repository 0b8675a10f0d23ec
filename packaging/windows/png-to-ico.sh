#!/bin/sh
# Wraps a PNG into a Windows icon file of one image, which Windows (Vista on) reads
# as it is and scales for Explorer; the icon then follows the PNG with no image tool.
#
# usage: png-to-ico.sh IN.png OUT.ico
set -eu
in=$1 out=$2
# The PNG's width and height, big-endian at offsets 16 and 20; 256 and more are 0.
dim() {
    n=$(od -An -tu1 -j "$1" -N 4 "$in" | awk '{ print (($1 * 256 + $2) * 256 + $3) * 256 + $4 }')
    [ "$n" -ge 256 ] && n=0
    echo "$n"
}
w=$(dim 16) h=$(dim 20) size=$(wc -c <"$in")
# A byte as printf's octal escape.
byte() { printf "\\$(printf %03o "$1")"; }
le16() { byte $(($1 & 255)); byte $(($1 >> 8 & 255)); }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }
{
    le16 0; le16 1; le16 1              # ICONDIR: reserved, type icon, one image
    byte "$w"; byte "$h"; byte 0; byte 0 # width, height, no palette, reserved
    le16 1; le16 32; le32 "$size"; le32 22 # planes, bits per pixel, bytes, offset
    cat "$in"
} >"$out.tmp"
mv "$out.tmp" "$out"
