#!/usr/bin/env bash
# Wine prefixes that cannot reach the machine they run on.
#
# A prefix as wineboot makes it maps Z: to the host's root and links the
# profile's Desktop, Documents, Downloads, Music, Pictures, Videos and
# Templates to the host user's home: a program under test that deletes or
# writes there (through a recorded folder, a relative path, a download folder)
# reaches the host's files. Ours differ in three ways:
#   - Z: maps to the build tree's wine-root folder. It holds the checkout and
#     the build tree at their own absolute paths (through links), so that
#     "Z:" followed by an absolute path still names a file of either, and
#     copies of the host programs that tests start (bin/ln, bin/rm); nothing
#     else of the host.
#   - C: and Z: are the only drives.
#   - The profile folders are plain folders. Wine links a profile folder only
#     when it is missing, so they are laid out before the first wineboot and
#     no link to the home exists at any moment.
# Every place that starts Wine in one of our prefixes checks it first and
# refuses a prefix that fails.
#
# Wine names the current folder and a program given by its Unix path after
# the drive whose folder lies on that path; a folder of the checkout or the
# build tree is therefore entered through the wine-root ("view" below), or
# Wine would name it by a path of no drive.
#
#   tools/wine-prefix.sh root BUILD_DIR          make the build tree's wine-root (once); print it
#   tools/wine-prefix.sh seed PREFIX BUILD_DIR   lay out a new prefix before its first wineboot
#   tools/wine-prefix.sh check PREFIX            exit 1 with the reason when the prefix reaches the host
#   tools/wine-prefix.sh view PATH BUILD_DIR     PATH as seen through the wine-root (Wine names it Z:...)
#
# tools/wine-run.sh sources this file for its functions.

QUORRA_CHECKOUT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"

# The profile folders that Wine links to the home.
WINE_PROFILE_FOLDERS=(Desktop Documents Downloads Music Pictures Videos Templates
  AppData/Roaming/Microsoft/Windows/Templates)

wine_prefix_refuse() {
  printf 'wine-prefix: refusing the Wine prefix %s: %s\n' "$1" "$2" >&2
  return 1
}

# The host folders that no link of ours may lead to or above: the homes (the
# environment's and the account's, /root and /home), unresolved; few
# processes, as every start of a test program checks its prefix.
wine_prefix_homes() {
  local uid home
  echo /root
  echo /home
  [ -z "${HOME:-}" ] || echo "$HOME"
  while IFS=: read -r _ _ uid _ _ home _; do
    [ "$uid" = "$EUID" ] && [ -n "$home" ] && echo "$home"
  done </etc/passwd
}

# True when the resolved PATH is the root, one of HOMES (lines) or a folder
# above one.
wine_prefix_reaches_host() {
  local path="$1" home
  [ "$path" = / ] && return 0
  while IFS= read -r home; do
    case "$home/" in "$path/"*) return 0;; esac
  done <<<"$2"
  return 1
}

# The folders the wine-root of BUILD_DIR (physical) shows: the checkout, and
# the build tree when it lies outside the checkout.
wine_root_exposed() {
  echo "$QUORRA_CHECKOUT"
  case "$1/" in "$QUORRA_CHECKOUT/"*) ;; *) echo "$1";; esac
}

# Makes the wine-root of BUILD_DIR when it is missing or shows other folders,
# and prints its path.
wine_root() {
  local build root expected homes folder
  build="$(cd "$1" && pwd -P)" || return 1
  root="$build/wine-root"
  expected="$(wine_root_exposed "$build")"
  if [ -f "$root/.quorra-wine-root" ] && [ "$(<"$root/.quorra-wine-root")" = "$expected" ]; then
    echo "$root"
    return 0
  fi
  homes="$(wine_prefix_homes | xargs -d '\n' realpath -m --)"
  while IFS= read -r folder; do
    if wine_prefix_reaches_host "$folder" "$homes"; then
      echo "wine-prefix: $folder is the host's root, a home or a folder above one; no Wine drive may show it" >&2
      return 1
    fi
  done <<<"$expected"
  (
    flock 9 || exit 1
    if [ -f "$root/.quorra-wine-root" ] && [ "$(<"$root/.quorra-wine-root")" = "$expected" ]; then
      exit 0
    fi
    # rm removes the links inside, never what they lead to.
    rm -rf "$root.new" "$root" && mkdir -p "$root.new/bin" && cp -L /bin/ln /bin/rm "$root.new/bin/" || exit 1
    while IFS= read -r folder; do
      mkdir -p "$root.new$(dirname "$folder")" && ln -s "$folder" "$root.new$folder" || exit 1
    done <<<"$expected"
    printf '%s\n' "$expected" >"$root.new/.quorra-wine-root" && mv "$root.new" "$root"
  ) 9>"$root.lock" || { echo "wine-prefix: could not make $root" >&2; return 1; }
  echo "$root"
}

# PATH as seen through the wine-root ROOT; fails for a path outside the
# folders it shows.
wine_root_view() {
  local path root="$2" folder
  path="$(realpath -m -- "$1")"
  while IFS= read -r folder; do
    case "$path/" in "$folder/"*) echo "$root$path"; return 0;; esac
  done <"$root/.quorra-wine-root"
  return 1
}

# Lays out a prefix that wineboot has not made yet: C:, Z: on the wine-root
# ROOT and the profile folders as plain folders.
wine_prefix_seed() {
  local prefix="$1" root="$2" user folder
  user="$(id -un)"
  mkdir -p "$prefix/dosdevices" "$prefix/drive_c/users/$user" || return 1
  ln -sfn ../drive_c "$prefix/dosdevices/c:" && ln -sfn "$root" "$prefix/dosdevices/z:" || return 1
  for folder in "${WINE_PROFILE_FOLDERS[@]}"; do
    mkdir -p "$prefix/drive_c/users/$user/$folder" || return 1
  done
}

wine_prefix_check() {
  local prefix="$1" real entry name i homes=() drives=() links=() resolved=() targets=()
  [ -d "$prefix/dosdevices" ] || { wine_prefix_refuse "$prefix" "it has no dosdevices folder"; return 1; }
  mapfile -t homes < <(wine_prefix_homes)
  for entry in "$prefix"/dosdevices/*; do
    name="${entry##*/}"
    case "$name" in
      [a-zA-Z]:) drives+=("$entry");;
      [a-zA-Z]::) wine_prefix_refuse "$prefix" "its drive ${name%:}: maps the host device $(readlink "$entry")"
                  return 1;;
      *) ;;  # serial and parallel ports
    esac
  done
  for entry in "$prefix"/drive_c/users/*/* "$prefix"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/Templates; do
    [ -L "$entry" ] && links+=("$entry")
  done
  # One resolution for all: the prefix, the homes, the drives, the links.
  mapfile -t resolved < <(realpath -m -- "$prefix" "${homes[@]}" "${drives[@]}" "${links[@]}")
  real="${resolved[0]}"
  homes=("${resolved[@]:1:${#homes[@]}}")
  targets=("${resolved[@]:$((1 + ${#homes[@]}))}")
  local home_lines
  home_lines="$(printf '%s\n' "${homes[@]}")"

  # A link among the profile folders may only lead into the prefix.
  for i in "${!links[@]}"; do
    entry="${targets[$((${#drives[@]} + i))]}"
    case "$entry/" in
      "$real/"*) ;;
      *) wine_prefix_refuse "$prefix" "its profile folder ${links[$i]#"$prefix/"} links to $entry on the host"
         return 1;;
    esac
  done

  # C: maps into the prefix; any other drive only a wine-root, whose links
  # show neither the root nor a home.
  for i in "${!drives[@]}"; do
    name="${drives[$i]##*/}"
    entry="${targets[$i]}"
    case "$entry/" in "$real/"*) continue;; esac
    if wine_prefix_reaches_host "$entry" "$home_lines"; then
      wine_prefix_refuse "$prefix" "its drive $name maps $entry, the host's root, a home or a folder above one"
      return 1
    fi
    if [ ! -f "$entry/.quorra-wine-root" ]; then
      wine_prefix_refuse "$prefix" "its drive $name maps the host folder $entry, which is no build tree's wine-root"
      return 1
    fi
    wine_root_check "$prefix" "$name" "$entry" "$home_lines" || return 1
  done
}

# The links of a wine-root show neither the root nor a home.
wine_root_check() {
  local prefix="$1" name="$2" root="$3" i links=() targets=()
  mapfile -t links < <(find "$root" -type l)
  [ ${#links[@]} -gt 0 ] || return 0
  mapfile -t targets < <(realpath -m -- "${links[@]}")
  for i in "${!links[@]}"; do
    if wine_prefix_reaches_host "${targets[$i]}" "$4"; then
      wine_prefix_refuse "$prefix" "its drive $name shows ${targets[$i]} (through ${links[$i]})"
      return 1
    fi
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  usage() {
    echo "usage: tools/wine-prefix.sh root BUILD_DIR | seed PREFIX BUILD_DIR | check PREFIX | view PATH BUILD_DIR" >&2
    exit 2
  }
  case "${1:-}" in
    root) [ $# -eq 2 ] || usage; wine_root "$2";;
    seed) [ $# -eq 3 ] || usage; root="$(wine_root "$3")"; wine_prefix_seed "$2" "$root";;
    check) [ $# -eq 2 ] || usage; wine_prefix_check "$2";;
    view) [ $# -eq 3 ] || usage; root="$(wine_root "$3")"
          wine_root_view "$2" "$root" || { echo "wine-prefix: $2 lies outside the folders the Z: drive shows" >&2; exit 1; };;
    *) usage;;
  esac
fi
