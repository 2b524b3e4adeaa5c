#!/usr/bin/env python3
"""Box dump of an ISO base media file (ISO/IEC 14496-12), as JSON on stdout.

Written from the public standard alone, for tests: it walks every box, decodes the fields of the
boxes a fragmented movie uses (and the AVC, AV1 and Opus sample entries and their configuration
boxes: ISO/IEC 14496-15, the AV1 ISOBMFF binding, the Opus ISOBMFF encapsulation), and resolves
the samples of every track fragment to absolute file offsets.

Usage: mp4_box_dump.py FILE...
Output, one line per file: {"size", "boxes": [...], "samples": {"<track_ID>": [...]}, "errors": [...]}
A box: {"type", "offset", "size", "header_size", "fields", "children"}.
A sample: {"fragment", "decode_time", "duration", "size", "flags", "offset", "in_mdat"}.
"""

import json
import struct
import sys

CONTAINERS = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex", "moof", "traf", "edts",
              "udta", "mfra"}


class Reader:
    def __init__(self, data, pos, end):
        self.data, self.pos, self.end = data, pos, end

    def take(self, n):
        if self.pos + n > self.end:
            raise ValueError("field runs past its box")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u24(self):
        b = self.take(3)
        return (b[0] << 16) | (b[1] << 8) | b[2]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def fourcc(self):
        return self.take(4).decode("latin-1")

    def left(self):
        return self.end - self.pos


def full_header(r):
    version = r.u8()
    flags = r.u24()
    return version, flags


def parse_boxes(data, start, end, errors, parent=None):
    boxes = []
    pos = start
    while pos < end:
        if end - pos < 8:
            errors.append(f"truncated box header at {pos}")
            break
        size, = struct.unpack(">I", data[pos:pos + 4])
        btype = data[pos + 4:pos + 8].decode("latin-1")
        header = 8
        if size == 1:
            if end - pos < 16:
                errors.append(f"truncated large size at {pos}")
                break
            size, = struct.unpack(">Q", data[pos + 8:pos + 16])
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            errors.append(f"box {btype} at {pos} overruns its parent ({size} bytes)")
            break
        box = {"type": btype, "offset": pos, "size": size, "header_size": header,
               "fields": {}, "children": []}
        body = Reader(data, pos + header, pos + size)
        try:
            decode_box(box, body, data, errors)
        except ValueError as e:
            errors.append(f"{btype} at {pos}: {e}")
        boxes.append(box)
        pos += size
    return boxes


def decode_sample_entry_head(r):
    r.take(6)
    return r.u16()


def decode_box(box, r, data, errors):
    t = box["type"]
    f = box["fields"]
    if t in CONTAINERS:
        box["children"] = parse_boxes(data, r.pos, r.end, errors)
        return
    if t == "ftyp":
        f["major_brand"] = r.fourcc()
        f["minor_version"] = r.u32()
        f["compatible_brands"] = [r.fourcc() for _ in range(r.left() // 4)]
    elif t == "mvhd":
        f["version"], f["flags"] = full_header(r)
        if f["version"] == 1:
            f["creation_time"], f["modification_time"] = r.u64(), r.u64()
            f["timescale"], f["duration"] = r.u32(), r.u64()
        else:
            f["creation_time"], f["modification_time"] = r.u32(), r.u32()
            f["timescale"], f["duration"] = r.u32(), r.u32()
        f["rate"] = r.u32()
        f["volume"] = r.u16()
        f["reserved"] = r.take(10).hex()
        f["matrix"] = [r.u32() for _ in range(9)]
        f["pre_defined"] = r.take(24).hex()
        f["next_track_ID"] = r.u32()
    elif t == "tkhd":
        f["version"], f["flags"] = full_header(r)
        if f["version"] == 1:
            f["creation_time"], f["modification_time"] = r.u64(), r.u64()
            f["track_ID"] = r.u32()
            r.u32()
            f["duration"] = r.u64()
        else:
            f["creation_time"], f["modification_time"] = r.u32(), r.u32()
            f["track_ID"] = r.u32()
            r.u32()
            f["duration"] = r.u32()
        r.take(8)
        f["layer"], f["alternate_group"], f["volume"] = r.u16(), r.u16(), r.u16()
        r.u16()
        f["matrix"] = [r.u32() for _ in range(9)]
        f["width"], f["height"] = r.u32(), r.u32()
    elif t == "mdhd":
        f["version"], f["flags"] = full_header(r)
        if f["version"] == 1:
            r.u64(); r.u64()
            f["timescale"], f["duration"] = r.u32(), r.u64()
        else:
            r.u32(); r.u32()
            f["timescale"], f["duration"] = r.u32(), r.u32()
        lang = r.u16()
        f["language_code"] = lang
        f["language"] = "".join(chr(((lang >> s) & 0x1F) + 0x60) for s in (10, 5, 0))
        f["pre_defined"] = r.u16()
    elif t == "hdlr":
        f["version"], f["flags"] = full_header(r)
        f["pre_defined"] = r.u32()
        f["handler_type"] = r.fourcc()
        f["reserved"] = r.take(12).hex()
        raw = r.take(r.left())
        f["name_raw"] = raw.hex()
        f["name"] = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
    elif t == "vmhd":
        f["version"], f["flags"] = full_header(r)
        f["graphicsmode"] = r.u16()
        f["opcolor"] = [r.u16(), r.u16(), r.u16()]
    elif t == "smhd":
        f["version"], f["flags"] = full_header(r)
        f["balance"] = r.u16()
        f["reserved"] = r.u16()
    elif t == "dref":
        f["version"], f["flags"] = full_header(r)
        f["entry_count"] = r.u32()
        box["children"] = parse_boxes(data, r.pos, r.end, errors)
    elif t in ("url ", "urn "):
        f["version"], f["flags"] = full_header(r)
        f["body_size"] = r.left()
    elif t == "stsd":
        f["version"], f["flags"] = full_header(r)
        f["entry_count"] = r.u32()
        box["children"] = parse_boxes(data, r.pos, r.end, errors)
    elif t in ("stts", "stsc", "stco", "ctts", "stss"):
        f["version"], f["flags"] = full_header(r)
        f["entry_count"] = r.u32()
        f["rest"] = r.left()
    elif t == "stsz":
        f["version"], f["flags"] = full_header(r)
        f["sample_size"], f["sample_count"] = r.u32(), r.u32()
    elif t in ("avc1", "av01"):
        f["data_reference_index"] = decode_sample_entry_head(r)
        f["pre_defined_reserved"] = r.take(16).hex()
        f["width"], f["height"] = r.u16(), r.u16()
        f["horizresolution"], f["vertresolution"] = r.u32(), r.u32()
        f["reserved"] = r.u32()
        f["frame_count"] = r.u16()
        f["compressorname"] = r.take(32).hex()
        f["depth"] = r.u16()
        f["pre_defined"] = r.u16()
        box["children"] = parse_boxes(data, r.pos, r.end, errors)
    elif t == "Opus":
        f["data_reference_index"] = decode_sample_entry_head(r)
        f["reserved"] = r.take(8).hex()
        f["channelcount"], f["samplesize"] = r.u16(), r.u16()
        f["pre_defined"], f["reserved2"] = r.u16(), r.u16()
        f["samplerate"] = r.u32()
        box["children"] = parse_boxes(data, r.pos, r.end, errors)
    elif t == "avcC":
        f["body_hex"] = data[r.pos:r.end].hex()
        f["configurationVersion"] = r.u8()
        f["AVCProfileIndication"] = r.u8()
        f["profile_compatibility"] = r.u8()
        f["AVCLevelIndication"] = r.u8()
        b = r.u8()
        f["reserved_bits_1"] = b >> 2
        f["lengthSizeMinusOne"] = b & 3
        b = r.u8()
        f["reserved_bits_2"] = b >> 5
        f["sps"] = [r.take(r.u16()).hex() for _ in range(b & 0x1F)]
        f["pps"] = [r.take(r.u16()).hex() for _ in range(r.u8())]
        f["trailing"] = r.left()
    elif t == "av1C":
        f["body_hex"] = data[r.pos:r.end].hex()
        b = r.u8()
        f["marker"], f["version"] = b >> 7, b & 0x7F
        b = r.u8()
        f["seq_profile"], f["seq_level_idx_0"] = b >> 5, b & 0x1F
        b = r.u8()
        f["seq_tier_0"] = b >> 7
        f["high_bitdepth"] = (b >> 6) & 1
        f["twelve_bit"] = (b >> 5) & 1
        f["monochrome"] = (b >> 4) & 1
        f["chroma_subsampling_x"] = (b >> 3) & 1
        f["chroma_subsampling_y"] = (b >> 2) & 1
        f["chroma_sample_position"] = b & 3
        b = r.u8()
        f["initial_presentation_delay_present"] = b >> 4 & 1
        f["configOBUs"] = r.take(r.left()).hex()
    elif t == "dOps":
        f["Version"] = r.u8()
        f["OutputChannelCount"] = r.u8()
        f["PreSkip"] = r.u16()
        f["InputSampleRate"] = r.u32()
        f["OutputGain"] = struct.unpack(">h", r.take(2))[0]
        f["ChannelMappingFamily"] = r.u8()
        f["trailing"] = r.left()
    elif t == "trex":
        f["version"], f["flags"] = full_header(r)
        f["track_ID"] = r.u32()
        f["default_sample_description_index"] = r.u32()
        f["default_sample_duration"] = r.u32()
        f["default_sample_size"] = r.u32()
        f["default_sample_flags"] = r.u32()
    elif t == "mehd":
        f["version"], f["flags"] = full_header(r)
    elif t == "mfhd":
        f["version"], f["flags"] = full_header(r)
        f["sequence_number"] = r.u32()
    elif t == "tfhd":
        f["version"], flags = full_header(r)
        f["flags"] = flags
        f["track_ID"] = r.u32()
        if flags & 0x000001:
            f["base_data_offset"] = r.u64()
        if flags & 0x000002:
            f["sample_description_index"] = r.u32()
        if flags & 0x000008:
            f["default_sample_duration"] = r.u32()
        if flags & 0x000010:
            f["default_sample_size"] = r.u32()
        if flags & 0x000020:
            f["default_sample_flags"] = r.u32()
        f["duration_is_empty"] = bool(flags & 0x010000)
        f["default_base_is_moof"] = bool(flags & 0x020000)
    elif t == "tfdt":
        f["version"], f["flags"] = full_header(r)
        f["baseMediaDecodeTime"] = r.u64() if f["version"] == 1 else r.u32()
    elif t == "trun":
        f["version"], flags = full_header(r)
        f["flags"] = flags
        count = r.u32()
        f["sample_count"] = count
        if flags & 0x000001:
            f["data_offset"] = r.i32()
        if flags & 0x000004:
            f["first_sample_flags"] = r.u32()
        samples = []
        for _ in range(count):
            s = {}
            if flags & 0x000100:
                s["duration"] = r.u32()
            if flags & 0x000200:
                s["size"] = r.u32()
            if flags & 0x000400:
                s["flags"] = r.u32()
            if flags & 0x000800:
                s["composition_time_offset"] = r.u32() if f["version"] == 0 else r.i32()
            samples.append(s)
        f["samples"] = samples
    elif t == "mdat":
        f["payload_offset"] = r.pos
        f["payload_size"] = r.left()
    if t not in ("mdat", "hdlr", "ftyp", "url ", "urn ") and r.left() and not box["children"]:
        f["unparsed_bytes"] = r.left()


def child(box, btype):
    for c in box["children"]:
        if c["type"] == btype:
            return c
    return None


def resolve_samples(boxes, errors):
    """Every track fragment's samples with absolute offsets (ISO/IEC 14496-12, 8.8.7 and 8.8.8)."""
    trex = {}
    for top in boxes:
        if top["type"] == "moov":
            mvex = child(top, "mvex")
            for c in (mvex["children"] if mvex else []):
                if c["type"] == "trex":
                    trex[c["fields"]["track_ID"]] = c["fields"]
    mdats = [(b["fields"]["payload_offset"], b["fields"]["payload_offset"] + b["fields"]["payload_size"])
             for b in boxes if b["type"] == "mdat"]
    tracks = {}
    decode_next = {}
    fragment = 0
    for top in boxes:
        if top["type"] != "moof":
            continue
        fragment += 1
        previous_end = None
        for traf in top["children"]:
            if traf["type"] != "traf":
                continue
            tfhd = child(traf, "tfhd")
            if tfhd is None:
                errors.append("traf without tfhd")
                continue
            h = tfhd["fields"]
            tid = h["track_ID"]
            defaults = trex.get(tid, {})
            if "base_data_offset" in h:
                base = h["base_data_offset"]
            elif h["default_base_is_moof"]:
                base = top["offset"]
            else:
                base = top["offset"] if previous_end is None else previous_end
            tfdt = child(traf, "tfdt")
            time = tfdt["fields"]["baseMediaDecodeTime"] if tfdt else decode_next.get(tid, 0)
            for trun in (c for c in traf["children"] if c["type"] == "trun"):
                tr = trun["fields"]
                offset = base + tr.get("data_offset", 0) if "data_offset" in tr else (
                    previous_end if previous_end is not None else base)
                for i, s in enumerate(tr["samples"]):
                    duration = s.get("duration", h.get("default_sample_duration",
                                                       defaults.get("default_sample_duration", 0)))
                    size = s.get("size", h.get("default_sample_size",
                                               defaults.get("default_sample_size", 0)))
                    if i == 0 and "first_sample_flags" in tr:
                        flags = tr["first_sample_flags"]
                    else:
                        flags = s.get("flags", h.get("default_sample_flags",
                                                     defaults.get("default_sample_flags", 0)))
                    in_mdat = any(a <= offset and offset + size <= b for a, b in mdats)
                    tracks.setdefault(str(tid), []).append({
                        "fragment": fragment, "decode_time": time, "duration": duration,
                        "size": size, "flags": flags, "offset": offset, "in_mdat": in_mdat})
                    offset += size
                    time += duration
                previous_end = offset
            decode_next[tid] = time
    return tracks


def dump(path):
    with open(path, "rb") as fh:
        data = fh.read()
    errors = []
    boxes = parse_boxes(data, 0, len(data), errors)
    samples = resolve_samples(boxes, errors)
    return {"size": len(data), "boxes": boxes, "samples": samples, "errors": errors}


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    for path in sys.argv[1:]:
        json.dump(dump(path), sys.stdout)
        sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
