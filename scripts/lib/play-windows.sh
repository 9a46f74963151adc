# Sourced by scripts/play (and its window test): where the windows of each client stand
# and the settings each client folder gets. Each client has a slot: its window, grown by
# the list of players once the server sends names, and its Debug window below it.
# Slots stand side by side, as many in a row as the screen holds, further rows below.

PLAY_SLOT_WIDTH=480    # the client window (343 px and the 120 px list) and a gap
PLAY_DEBUG_TOP=540     # the client window with its title bar, from the slot's top
PLAY_SLOT_HEIGHT=870   # and the Debug window (296 px) with its title bar below it

# play_per_row SCREEN_WIDTH: how many slots a row holds (five when the width is unknown).
play_per_row() {
  local width="${1:-0}"
  if [[ "$width" =~ ^[0-9]+$ && "$width" -ge "$PLAY_SLOT_WIDTH" ]]; then
    echo $(( width / PLAY_SLOT_WIDTH ))
  else
    echo 5
  fi
}

# play_screen_width: the width of the X screen in pixels, empty when it cannot be read.
play_screen_width() {
  xdotool getdisplaygeometry 2>/dev/null | awk '{ print $1; exit }' || true
}

# play_client_settings DIR INDEX PER_ROW SERVER_URL: the settings of client INDEX (from 1):
# its server, its windows' places, and how scripts/play plays (square cells, keys sent at
# once, compressed answers).
play_client_settings() {
  local dir="$1" index="$2" per_row="$3" url="$4"
  local left=$(( (index - 1) % per_row * PLAY_SLOT_WIDTH ))
  local top=$(( (index - 1) / per_row * PLAY_SLOT_HEIGHT ))
  printf '%s\r\n' "$url" > "$dir/serverurl"
  printf '%s\r\n' "$left" > "$dir/windowleft"
  printf '%s\r\n' "$top" > "$dir/windowtop"
  printf '%s\r\n' "$left" > "$dir/debugleft"
  printf '%s\r\n' $(( top + PLAY_DEBUG_TOP )) > "$dir/debugtop"
  printf '1\r\n' > "$dir/squarecells"
  printf '0\r\n' > "$dir/senddelay"
  printf '1\r\n' > "$dir/compression"
}
