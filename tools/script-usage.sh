# Sourced by the scripts of tools/ and bench/.  A script's usage is the
# comment block at its top, after the #! line.
#   usage             prints it
#   usage_error TEXT  prints "SCRIPT: TEXT" and the usage on standard error,
#                     then exits with status 2
#   no_options ARG... for a script without options: --help prints the usage
#                     and exits with status 0; any other first argument that
#                     begins with "-" is a usage error
usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
usage_error() {
  echo "${0##*/}: $*" >&2
  usage >&2
  exit 2
}
no_options() {
  case ${1-} in
    --help) usage; exit 0 ;;
    -?*) usage_error "unknown option $1" ;;
  esac
}
