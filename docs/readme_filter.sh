#!/bin/sh
# Doxygen's input filter for README.md (docs/Doxyfile): the README as it is, with the "start
# here" of each public header, copied from the header's opening comment, as sections of their
# own before "The two commands" (at the end, should that heading go), so that the reference's
# main page has both.
exec awk '
function start_here() {
    print "## Start here: ovra.h, the inference engine {#start_ovra}"
    print ""
    print "@copydetails ovra.h"
    print ""
    print "## Start here: kiro.h, the message bus {#start_kiro}"
    print ""
    print "@copydetails kiro.h"
    print ""
    print "## Start here: talo.h, the utility library {#start_talo}"
    print ""
    print "@copydetails talo.h"
    print ""
    done = 1
}
/^## The two commands/ && !done { start_here() }
{ print }
END { if (!done) { print ""; start_here() } }
' "$1"
