# What the window tests look for on the X display, sourced by each of them.
# The sourcing script sets `pid` (the program under test) and `work` (a folder
# that holds its standard error in $work/stderr).

fail() {
  echo "FAIL: $*" >&2
  echo "--- ulmaren's standard error:" >&2
  cat "$work/stderr" >&2 || true
  exit 1
}

# Within `seconds`, run `condition` until it succeeds.
eventually() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    kill -0 "$pid" 2>/dev/null || fail "ulmaren ended while waiting for: $*"
    sleep 0.2
  done
}

geometry() {  # sets x y width height of the window
  local info
  info=$(xwininfo -id "$window")
  x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
  y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
  width=$(sed -n 's/^ *Width: *//p' <<<"$info")
  height=$(sed -n 's/^ *Height: *//p' <<<"$info")
}

find_window() { window=$(xdotool search --name '^Ulmaren$' 2>/dev/null | head -n1) && [ -n "$window" ]; }

# The login screen in the 860 x 640 at $x,$y+$extra: dark backdrop, the
# accent-coloured logo tile and button. Leaves the capture in $shot.
login_shown() {
  import -window root -crop "860x640+$x+$((y + ${extra:-0}))" +repage "$shot" 2>/dev/null || return 1
  mean=$(convert "$shot" -colorspace Gray -format '%[fx:mean]' info:)
  accent=$(convert "$shot" -fx '(b > 0.85 && r < 0.5 && g < 0.75) ? 1 : 0' -format '%[fx:round(mean*w*h)]' info:)
  corner=$(convert "$shot" -format '%[fx:round(255*max(p{4,4}.r,max(p{4,4}.g,p{4,4}.b)))]' info:)
  awk -v m="$mean" -v a="$accent" -v c="$corner" 'BEGIN { exit !(m < 0.3 && a > 1500 && c < 80) }'
}

# The top-level windows a user can see: with no window manager every window
# is a child of the root, and one that is mapped and not wholly off-screen
# is on screen. One line each: id, then its name and class.
visible_windows() {
  local id
  for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*/\1/p'); do
    local info
    info=$(xwininfo -id "$id" 2>/dev/null) || continue
    grep -q 'Map State: IsViewable' <<<"$info" || continue
    local left top w h
    left=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    top=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    w=$(sed -n 's/^ *Width: *//p' <<<"$info")
    h=$(sed -n 's/^ *Height: *//p' <<<"$info")
    [ $((left + w)) -gt 0 ] && [ $((top + h)) -gt 0 ] || continue
    echo "$id $(xprop -id "$id" WM_NAME WM_CLASS 2>/dev/null | sed 's/^[A-Z_]*([A-Z_]*) = //' | paste -sd' ')"
  done
}
