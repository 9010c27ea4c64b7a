# bash completion for rasterimport: its options, folders after -d, the formats after --to,
# nothing after options that take numbers, and files everywhere else. Works with or without the
# bash-completion package.

_rasterimport() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # bash splits "--output=FILE" at the '=': complete FILE as the option's argument.
  if [[ $cur == "=" ]]; then
    cur=""
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  local options="-o --output -d --directory -f --force -j --jobs -q --quiet -v --verbose
    --to --alpha --info --max-pixels --max-memory --module --no-sync -h --help --version"

  COMPREPLY=()
  case $prev in
    -d | --directory)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    -j | --jobs | --max-pixels | --max-memory)
      return
      ;;
    --to)
      mapfile -t COMPREPLY < <(compgen -W "png pnm" -- "$cur")
      return
      ;;
    -o | --output | --module)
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

complete -o filenames -o bashdefault -F _rasterimport rasterimport
