"""scripts/rtp-watch against datagrams written here: RTP of two streams (frames ended by the
marker bit), RTCP and a datagram that is not RTP, each counted where it belongs."""

import os
import socket
import struct
import subprocess
import sys
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "rtp-watch")


def rtp(ssrc, pt, seq, marker, payload=b"\x00" * 100):
    return struct.pack("!BBHII", 0x80, (marker << 7) | pt, seq, 9000, ssrc) + payload


class RtpWatch(unittest.TestCase):
    def run_watch(self, datagrams):
        proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--seconds", "1.5"],
                                stdout=subprocess.PIPE, text=True)
        first = proc.stdout.readline()
        self.assertTrue(first.startswith("listening on udp 127.0.0.1:"), first)
        port = int(first.rsplit(":", 1)[1])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for d in datagrams:
                s.sendto(d, ("127.0.0.1", port))
        out, _ = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        return out.splitlines()

    def test_counts_packets_frames_and_bytes_per_stream(self):
        video = [rtp(1111, 96, i, marker=i % 3 == 2) for i in range(9)]  # 3 frames of 3 packets
        rtx = [rtp(1112, 97, i, marker=0, payload=b"\x01" * 20) for i in range(2)]
        rtcp = [struct.pack("!BBHI", 0x81, 205, 2, 1111) + b"\x00" * 8]
        lines = self.run_watch(video + rtx + rtcp + [b"hello"])
        self.assertIn("total ssrc 1111 pt 96: 9 packets, 3 frames, 1008 bytes", lines)
        self.assertIn("total ssrc 1112 pt 97: 2 packets, 0 frames, 64 bytes", lines)
        self.assertEqual(lines[-1], "total rtcp 1, not rtp 1")
        # The first second's line of the video stream.
        self.assertIn("1.0s ssrc 1111 pt 96: 9 pkt/s, 3 frames/s, 8 kbit/s", [l.strip() for l in lines])

    def test_nothing_arrived(self):
        self.assertEqual(self.run_watch([]), ["total rtcp 0, not rtp 0"])


if __name__ == "__main__":
    unittest.main()
