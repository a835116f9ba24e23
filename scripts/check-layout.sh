#!/bin/sh
# Every folder includes only from folders below it; the order is the one the README's Layout gives.
# Usage: check-layout.sh <source folder>
set -eu
cd "$1"
order="platform servicelog sysinfo store logserver upload core engine service peers tools"
below=""
status=0
for dir in $order; do
    for used in $(grep -rhoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' "$dir" \
                      --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.c' 2>/dev/null |
                  sed 's/.*"//; s/\/$//' | sort -u); do
        [ "$used" = "$dir" ] && continue
        case " $below " in
            *" $used "*) ;;
            *) echo "$dir includes from $used, which is not below it:"
               grep -rnE "#[[:space:]]*include[[:space:]]+\"$used/" "$dir" | head -3
               status=1 ;;
        esac
    done
    below="$below $dir"
done
[ $status -eq 0 ] && echo "every include points down"
exit $status
