# Sourced by the scripts that compile through ccache. ccache takes
# CCACHE_DISABLE set to any value as "disabled", except 0, false, no and
# disable (in any case), which it refuses on every compile ("invalid boolean
# environment variable value"). Those ask for the cache, so the build runs
# with the variable unset.
if [ -n "${CCACHE_DISABLE+set}" ]; then
  case "${CCACHE_DISABLE,,}" in
    0 | false | no | disable)
      echo "$(basename "$0"): CCACHE_DISABLE=$CCACHE_DISABLE read as ccache on (ccache itself refuses that value); set it to 1 to build without ccache" >&2
      unset CCACHE_DISABLE ;;
  esac
fi
