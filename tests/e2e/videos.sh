# Sourced: real MP4 files made by ffmpeg, and independent judges of them.

# make_video FILE SECONDS PITCH: a small clip, pictures and sound, with moov
# written at the end as ffmpeg does by default. The pitch makes clips differ.
make_video() {
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=160x120:rate=25:duration=$2" \
    -f lavfi -i "sine=frequency=$3:duration=$2" -c:v mpeg4 -c:a aac -shortest -f mp4 "$1"
}

# make_originals FOLDER KINDS SECONDS: clips 0.mp4 … of the length given, each
# with its stream_digest beside it (0.digest …), for tests that copy them.
make_originals() {
  local kind
  mkdir -p "$1"
  for ((kind = 0; kind < $2; kind++)); do
    make_video "$1/$kind.mp4" "$3" $((300 + 100 * kind)) && stream_digest "$1/$kind.mp4" >"$1/$kind.digest" || return 1
  done
}

# stream_digest FILE: ffmpeg's md5 of every packet, grouped by stream in
# demuxing order: a new layout may interleave the streams differently.
stream_digest() {
  local packets
  packets=$(ffmpeg -nostdin -v error -i "$1" -map 0 -c copy -f framemd5 -) || return 1
  grep '^#' <<<"$packets"
  grep -v '^#' <<<"$packets" | sort -s -t, -k1,1n
}

# top_level_boxes FILE: the type of every top-level box, in file order. Fails
# unless the boxes cover the file exactly.
top_level_boxes() {
  local file=$1 offset=0 length header size type
  length=$(stat -c %s "$file") || return 1
  while ((offset < length)); do
    header=$(od -An -v -tx1 -j "$offset" -N 16 "$file" | tr -d ' \n')
    ((${#header} >= 16)) || return 1
    size=$((16#${header:0:8}))
    printf -v type '%b' "\\x${header:8:2}\\x${header:10:2}\\x${header:12:2}\\x${header:14:2}"
    if ((size == 1)); then
      ((${#header} == 32)) || return 1
      size=$((16#${header:16:16}))
    elif ((size == 0)); then
      size=$((length - offset))
    fi
    ((size >= 8 && offset + size <= length)) || return 1
    echo "$type"
    offset=$((offset + size))
  done
}

# movie_layout FILE: "moov first" or "mdat first", for a file made of whole
# boxes with one moov and some mdat; fails for any other.
movie_layout() {
  local boxes
  boxes=$(top_level_boxes "$1") || return 1
  [[ $(grep -c '^moov$' <<<"$boxes") -eq 1 ]] && grep -q '^mdat$' <<<"$boxes" || return 1
  [[ $(grep -m1 -E '^(moov|mdat)$' <<<"$boxes") == moov ]] && echo "moov first" || echo "mdat first"
}
