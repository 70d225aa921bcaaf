# Writes the code host: its JavaScript source behind a first line naming
# the absolute node found at configure time, mode 0755, replaced in one
# rename. Called as
#   cmake -DNODE=<node> -DSOURCE=<code_host.js> -DOUTPUT=<path> -P write_host.cmake
file(READ "${SOURCE}" body)
string(REGEX REPLACE "^#![^\n]*\n" "" body "${body}")
file(WRITE "${OUTPUT}.tmp" "#!${NODE}\n${body}")
file(CHMOD "${OUTPUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
