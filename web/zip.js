// A zip of the clean copies, written here: stored entries (photos do not
// compress), UTF-8 names, no zip64, so at most 65535 entries and 4 GiB.
(function () {
  'use strict';
  const CRC_TABLE = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
    return table;
  })();
  const LIMIT = 0xffffffff;
  const UTF8_NAMES = 0x0800;
  const STORED = 0;
  const VERSION = 20;

  function crc32(bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  }

  function dosTime(date) {
    const time = (date.getHours() << 11) | (date.getMinutes() << 5) | (date.getSeconds() >> 1);
    const day = (Math.max(date.getFullYear() - 1980, 0) << 9) | ((date.getMonth() + 1) << 5) | date.getDate();
    return { time, day };
  }

  // Entries [{name, bytes}] as the zip's parts, for a Blob.
  function zipStored(entries, date = new Date()) {
    if (entries.length > 0xffff) throw new Error('too many files for one zip (at most 65535)');
    const { time, day } = dosTime(date);
    const encoder = new TextEncoder();
    const parts = [];
    const central = [];
    let offset = 0;
    for (const { name, bytes } of entries) {
      const encoded = encoder.encode(name);
      const crc = crc32(bytes);
      if (bytes.length > LIMIT || offset + 30 + encoded.length + bytes.length > LIMIT)
        throw new Error('the copies are too large for one zip (at most 4 GiB)');
      const local = new DataView(new ArrayBuffer(30));
      local.setUint32(0, 0x04034b50, true);
      local.setUint16(4, VERSION, true);
      local.setUint16(6, UTF8_NAMES, true);
      local.setUint16(8, STORED, true);
      local.setUint16(10, time, true);
      local.setUint16(12, day, true);
      local.setUint32(14, crc, true);
      local.setUint32(18, bytes.length, true);
      local.setUint32(22, bytes.length, true);
      local.setUint16(26, encoded.length, true);
      local.setUint16(28, 0, true);
      const header = new DataView(new ArrayBuffer(46));
      header.setUint32(0, 0x02014b50, true);
      header.setUint16(4, VERSION, true);
      header.setUint16(6, VERSION, true);
      header.setUint16(8, UTF8_NAMES, true);
      header.setUint16(10, STORED, true);
      header.setUint16(12, time, true);
      header.setUint16(14, day, true);
      header.setUint32(16, crc, true);
      header.setUint32(20, bytes.length, true);
      header.setUint32(24, bytes.length, true);
      header.setUint16(28, encoded.length, true);
      header.setUint32(42, offset, true);
      parts.push(new Uint8Array(local.buffer), encoded, bytes);
      central.push(new Uint8Array(header.buffer), encoded);
      offset += 30 + encoded.length + bytes.length;
    }
    const size = central.reduce((sum, part) => sum + part.length, 0);
    if (offset + size > LIMIT) throw new Error('the copies are too large for one zip (at most 4 GiB)');
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, entries.length, true);
    end.setUint16(10, entries.length, true);
    end.setUint32(12, size, true);
    end.setUint32(16, offset, true);
    return [...parts, ...central, new Uint8Array(end.buffer)];
  }

  globalThis.VelmoraZip = Object.freeze({ zipStored, crc32 });
})();
