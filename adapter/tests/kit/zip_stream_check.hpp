#pragma once
// A ZIP reader that never seeks, in Python: it reads an archive from standard input (a pipe) front to back the
// way streaming unzippers do, local header, data, data descriptor, and stops at the central directory. For each
// entry it checks the descriptor against what it inflated (CRC-32, compressed and uncompressed size, 8-byte sizes
// exactly when the local header carries a ZIP64 field) and prints "name<TAB>size<TAB>crc32 in hex", one line each.
// It exits with a message on the first thing that does not add up. Header layouts come from Python's zipfile.

namespace corvane::testing {

inline constexpr const char* kStreamingZipCheck = R"PY(
import struct, sys, zipfile, zlib

class Stream:
    def __init__(self, f):
        self.f, self.buf = f, b''
    def read(self, n):
        while len(self.buf) < n:
            more = self.f.read(1 << 16)
            if not more:
                sys.exit('stream ended inside a record')
            self.buf += more
        out, self.buf = self.buf[:n], self.buf[n:]
        return out
    def chunk(self):
        if self.buf:
            out, self.buf = self.buf, b''
            return out
        out = self.f.read(1 << 16)
        if not out:
            sys.exit('stream ended inside compressed data')
        return out
    def unread(self, data):
        self.buf = data + self.buf

src = sys.stdin.buffer
if src.seekable():
    sys.exit('standard input must be a pipe')
s = Stream(src)
while True:
    sig = s.read(4)
    if sig != zipfile.stringFileHeader:
        if sig != zipfile.stringCentralDir and sig != zipfile.stringEndArchive:
            sys.exit('unexpected record %r' % sig)
        break
    fh = struct.unpack(zipfile.structFileHeader, sig + s.read(zipfile.sizeFileHeader - 4))
    flags = fh[zipfile._FH_GENERAL_PURPOSE_FLAG_BITS]
    method = fh[zipfile._FH_COMPRESSION_METHOD]
    name = s.read(fh[zipfile._FH_FILENAME_LENGTH]).decode('utf-8')
    extra = s.read(fh[zipfile._FH_EXTRA_FIELD_LENGTH])
    zip64 = False
    while len(extra) >= 4:
        tag, size = struct.unpack('<HH', extra[:4])
        zip64 = zip64 or tag == 1
        extra = extra[4 + size:]
    if not flags & 0x08 or method != zipfile.ZIP_DEFLATED:
        sys.exit('%s: not a streamed deflate entry' % name)
    inflater = zlib.decompressobj(-15)
    crc, size, compressed = 0, 0, 0
    while not inflater.eof:
        data = s.chunk()
        out = inflater.decompress(data)
        compressed += len(data) - len(inflater.unused_data)
        crc = zlib.crc32(out, crc)
        size += len(out)
    s.unread(inflater.unused_data)
    head = s.read(4)
    if head == b'PK\x07\x08':
        head = s.read(4)
    (d_crc,) = struct.unpack('<L', head)
    d_csize, d_usize = struct.unpack('<QQ', s.read(16)) if zip64 else struct.unpack('<LL', s.read(8))
    if (d_crc, d_csize, d_usize) != (crc, compressed, size):
        sys.exit('%s: descriptor says crc %08x, %d, %d; data gave %08x, %d, %d' %
                 (name, d_crc, d_csize, d_usize, crc, compressed, size))
    print('%s\t%d\t%08x' % (name, size, crc))
)PY";

}  // namespace corvane::testing
