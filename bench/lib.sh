# Shared by the benchmark scripts.
# shellcheck shell=bash

# encode TEXT: RFC 3986 percent-encoding of a query value, as the program's client does it.
encode() {
  local s="$1" out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c="${s:i:1}"
    case "$c" in
      [A-Za-z0-9._~-]) out+="$c" ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}
