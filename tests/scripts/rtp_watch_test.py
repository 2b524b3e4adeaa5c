"""scripts/rtp-watch against datagrams written here: RTP of two streams (frames ended by the
marker bit), RTCP and a datagram that is not RTP, each counted where it belongs; packets lost on
the way told by their sequence numbers; and what waits in its socket when it is interrupted."""

import os
import signal
import socket
import struct
import subprocess
import sys
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "rtp-watch")


def rtp(ssrc, pt, seq, marker, payload=b"\x00" * 100):
    return struct.pack("!BBHII", 0x80, (marker << 7) | pt, seq, 9000, ssrc) + payload


class RtpWatch(unittest.TestCase):
    def start_watch(self, *args):
        proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", *args], stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait, timeout=10)
        self.addCleanup(proc.kill)
        self.addCleanup(proc.stdout.close)
        first = proc.stdout.readline()
        self.assertTrue(first.startswith("listening on udp 127.0.0.1:"), first)
        return proc, int(first.rsplit(":", 1)[1])

    @staticmethod
    def send(port, datagrams):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for d in datagrams:
                s.sendto(d, ("127.0.0.1", port))

    def run_watch(self, datagrams):
        proc, port = self.start_watch("--seconds", "1.5")
        self.send(port, datagrams)
        out, _ = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        return out.splitlines()

    def test_counts_packets_frames_and_bytes_per_stream(self):
        video = [rtp(1111, 96, i, marker=i % 3 == 2) for i in range(9)]  # 3 frames of 3 packets
        rtx = [rtp(1112, 97, i, marker=0, payload=b"\x01" * 20) for i in range(2)]
        rtcp = [struct.pack("!BBHI", 0x81, 205, 2, 1111) + b"\x00" * 8]
        lines = self.run_watch(video + rtx + rtcp + [b"hello"])
        self.assertIn("total ssrc 1111 pt 96: 9 packets, 3 frames, 1008 bytes, 0 lost", lines)
        self.assertIn("total ssrc 1112 pt 97: 2 packets, 0 frames, 64 bytes, 0 lost", lines)
        self.assertEqual(lines[-1], "total rtcp 1, not rtp 1")
        # The first second's line of the video stream.
        self.assertIn("1.0s ssrc 1111 pt 96: 9 pkt/s, 3 frames/s, 8 kbit/s", [l.strip() for l in lines])

    def test_packets_lost_are_the_sequence_numbers_that_never_came(self):
        # Across the 16-bit wrap, out of order, one twice: 65534 and 3 of 65533..4 never came.
        seqs = [65533, 65535, 0, 2, 1, 2, 4]
        lines = self.run_watch([rtp(1111, 96, q, marker=0, payload=b"") for q in seqs])
        self.assertIn("total ssrc 1111 pt 96: 7 packets, 0 frames, 84 bytes, 2 lost", lines)

    def test_nothing_arrived(self):
        self.assertEqual(self.run_watch([]), ["total rtcp 0, not rtp 0"])

    def test_an_interrupt_counts_what_had_arrived_but_was_not_read(self):
        proc, port = self.start_watch()
        # Kept from reading while the datagrams arrive, then interrupted and let go on.
        proc.send_signal(signal.SIGSTOP)
        self.send(port, [rtp(1111, 96, i, marker=1) for i in range(20)])
        proc.send_signal(signal.SIGINT)
        proc.send_signal(signal.SIGCONT)
        out, _ = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("total ssrc 1111 pt 96: 20 packets, 20 frames, 2240 bytes, 0 lost", out.splitlines())


if __name__ == "__main__":
    unittest.main()
