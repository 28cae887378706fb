#!/usr/bin/env bash
# Makes the fuzzer's seed files with ffmpeg: tiny clips of each layout the
# tool meets, a few KB each. Run it again to remake tests/tool/fuzz/seeds.
set -euo pipefail
out=${1:-$(cd "$(dirname "$0")" && pwd)/seeds}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -nostdin -v error -y "$@"; }
# Half a second of 32x32 video at 10 fps and 8 kHz audio: a handful of samples per track.
video=(-f lavfi -i testsrc2=size=32x32:rate=10:duration=0.5)
audio=(-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.5)
avc=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 3)
aac=(-c:a aac -b:a 8k -ac 1)
same=(-fflags +bitexact -flags:v +bitexact -flags:a +bitexact)

ff "${video[@]}" "${audio[@]}" "${avc[@]}" "${aac[@]}" "${same[@]}" "$out/avc-aac-moov-end.mp4"
ff "${video[@]}" "${audio[@]}" "${avc[@]}" "${aac[@]}" "${same[@]}" -movflags +faststart "$out/avc-aac-faststart.mp4"
ff "${audio[@]}" "${aac[@]}" "${same[@]}" "$out/audio.m4a"
ff "${video[@]}" "${audio[@]}" "${avc[@]}" "${aac[@]}" "${same[@]}" "$out/quicktime.mov"
ff "${video[@]}" "${audio[@]}" "${avc[@]}" "${aac[@]}" "${same[@]}" "$out/phone.3gp"
ff "${video[@]}" "${audio[@]}" "${avc[@]}" "${aac[@]}" "${same[@]}" \
  -movflags +frag_keyframe+empty_moov "$out/fragmented.mp4"
# More fragment layouts: several fragments with bases at moof, one per track,
# samples in moov too, and Smooth Streaming's timing boxes.
ff "${video[@]}" "${audio[@]}" "${avc[@]}" "${aac[@]}" "${same[@]}" \
  -movflags +frag_keyframe+empty_moov+default_base_moof+separate_moof "$out/fragmented-separate.mp4"
ff "${video[@]}" "${audio[@]}" "${avc[@]}" "${aac[@]}" "${same[@]}" -movflags +frag_keyframe "$out/fragmented-moov-samples.mp4"
ff "${video[@]}" "${audio[@]}" "${avc[@]}" "${aac[@]}" "${same[@]}" -f ismv "$out/smooth-streaming.ismv"

# B-frames (ctts and an edit list), and a second audio track starting later.
ff "${video[@]}" "${audio[@]}" -itsoffset 0.1 "${audio[@]}" -map 0 -map 1 -map 2 \
  -c:v libx264 -preset veryfast -bf 2 -g 5 -pix_fmt yuv420p "${aac[@]}" "${same[@]}" \
  "$out/bframes-two-audio.mp4"

# A mov_text subtitle track, with chapters and metadata tags.
cat >"$work/subtitles.srt" <<'SRT'
1
00:00:00,000 --> 00:00:00,250
Hello

2
00:00:00,250 --> 00:00:00,500
World
SRT
cat >"$work/chapters.txt" <<'META'
;FFMETADATA1
title=Seed
artist=Quenlow
[CHAPTER]
TIMEBASE=1/1000
START=0
END=250
title=One
[CHAPTER]
TIMEBASE=1/1000
START=250
END=500
title=Two
META
ff "${video[@]}" "${audio[@]}" -i "$work/subtitles.srt" -i "$work/chapters.txt" \
  -map 0 -map 1 -map 2 -map_metadata 3 -map_chapters 3 "${avc[@]}" "${aac[@]}" -c:s mov_text "${same[@]}" \
  "$out/subtitles-chapters.mp4"

# An image sequence with items in 'meta' ('iloc' at file offsets) beside its track.
ff -f lavfi -i testsrc2=size=16x16:rate=10:duration=0.3 -c:v libaom-av1 -cpu-used 8 -still-picture 0 \
  "${same[@]}" -f avif "$out/sequence.avif"

ls -l "$out"
