# bash completion for rasterexport: its options, folders after -d, the types after --type, nothing
# after options that take numbers or colours (--help names the colours), and files everywhere
# else. Works with or without the bash-completion package.

_rasterexport() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits "--output=FILE" at the '=': complete FILE as the option's argument.
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  local options="-o --output -d --directory -f --force -j --jobs -q --quiet -v --verbose
    --page --background --files-from -0 --null --compatible --type
    --keep-length --max-pixels --max-memory --module --no-sync -h --help --version"

  COMPREPLY=()
  case $prev in
    -d | --directory)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    -j | --jobs | --max-pixels | --max-memory | --page | --background)
      return
      ;;
    --type)
      mapfile -t COMPREPLY < <(compgen -W "rle standard" -- "$cur")
      return
      ;;
    -o | --output | --module | --files-from)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac
  # After "--" every word is an input.
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == "--" ]] && {
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
    }
  done
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -o filenames -o bashdefault -F _rasterexport rasterexport
