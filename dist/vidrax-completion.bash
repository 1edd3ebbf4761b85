# bash completion for vidrax. The words come from the program's own help and
# listings, asked once per shell and kept, so they always match the binary.

_vidrax_list() {
  local cmd=$1 what=$2
  case $what in
    options) "$cmd" -hide_banner -h full 2>/dev/null | sed -n 's/^ *\(-[A-Za-z0-9_:?-]*\).*/\1/p' | sort -u ;;
    formats) "$cmd" -hide_banner -formats 2>/dev/null | sed -n 's/^ [D ][E ] \([^ ]*\) .*/\1/p' | tr ',' '\n' ;;
    codecs) { echo copy; "$cmd" -hide_banner -codecs 2>/dev/null | sed -n 's/^ \([D.][E.]\)[^ ]* \([^ ]*\) .*/\1 \2/p' |
      grep -v '^\.\. ' | cut -d' ' -f2; } ;;
    filters) "$cmd" -hide_banner -filters 2>/dev/null | sed -n 's/^ [^ ]\{3\} \([^ ]*\) .*/\1/p' ;;
    pix_fmts) "$cmd" -hide_banner -pix_fmts 2>/dev/null | sed -n '/^-----/,$s/^[^ ]* \([^ ]*\) .*/\1/p' ;;
    sample_fmts) "$cmd" -hide_banner -sample_fmts 2>/dev/null | sed -n '2,$s/^\([^ ]*\) .*/\1/p' ;;
    bsfs) "$cmd" -hide_banner -bsfs 2>/dev/null | sed -n '2,$p' ;;
  esac
}

_vidrax_words() {
  local var="_vidrax_cache_$1"
  if [ -z "${!var}" ]; then
    printf -v "$var" '%s' "$(_vidrax_list "${COMP_WORDS[0]}" "$1" | tr '\n' ' ')"
  fi
  printf '%s' "${!var}"
}

_vidrax() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  local list=
  case $prev in
    -f) list=formats ;;
    -c | -c:* | -codec | -codec:* | -acodec | -vcodec | -scodec) list=codecs ;;
    -vf | -af | -filter | -filter:* | -filter_complex | -lavfi) list=filters ;;
    -pix_fmt | -pix_fmt:*) list=pix_fmts ;;
    -sample_fmt | -sample_fmt:*) list=sample_fmts ;;
    -bsf | -bsf:* | -absf | -vbsf) list=bsfs ;;
    -i) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  if [ -n "$list" ]; then
    # Inside a filter graph only the name after the last ',', ';' or ']' is
    # completed; what comes before it stays as typed.
    local head=
    if [ "$list" = filters ] && [[ $cur == *[,\;\]]* ]]; then
      head=${cur%[,;\]]*}
      head=${cur:0:${#head}+1}
    fi
    COMPREPLY=($(compgen -P "$head" -W "$(_vidrax_words "$list")" -- "${cur:${#head}}"))
    return
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_vidrax_words options)" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _vidrax vidrax
