# Steps of the scripts that drive the real kavri window on an X server of its own, sourced by them. They
# use $exe (the program) and $out (the folder for logs and screenshots).

# Starts kavri (its log: $out/kavri[-NAME].log) and waits for its mapped window of class
# "kavri" (the application id); prints "window[-NAME] <id>", or "... none" and then stops
# kavri and ends the script. Sets pid, wid and the window's X, Y, WIDTH and HEIGHT.
start_kavri() {  # [name]
  local tag="${1:+-$1}"
  "$exe" > "$out/kavri$tag.log" 2>&1 &
  pid=$!
  wid=$(timeout 60 xdotool search --sync --onlyvisible --class kavri | head -n1)
  echo "window$tag ${wid:-none}"
  [ -n "$wid" ] || { kill "$pid"; exit 0; }
  eval "$(xdotool getwindowgeometry --shell "$wid")"
}

# The colour (hex) of the pixel at (x, y) of the window in a screenshot of the screen.
pixel_at() {  # png x y
  convert "$1" -format "%[hex:p{$(( X + $2 )),$(( Y + $3 ))}]" info:
}

# Screenshots until the pixel at (x, y) of the window has the colour wanted, or with "not"
# until it has another one; each try reads the window's place again and takes one
# screenshot, so a slow machine only takes longer. Prints "NAME <colour seen last>".
shot_until() {  # name x y colour [not]
  local name="$1" c=""
  for _ in $(seq 1 100); do
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    import -window root "$out/$name.png" 2>/dev/null || continue
    c=$(pixel_at "$out/$name.png" "$2" "$3")
    if [ "${5:-}" = not ]; then
      [ -n "$c" ] && [ "$c" != "$4" ] && break
    else
      [ "$c" = "$4" ] && break
    fi
  done
  echo "$name $c"
}

# Stops kavri and prints "KEY <its exit status>".
stop_kavri() {  # key
  kill "$pid"
  wait "$pid"
  echo "$1 $?"
}
