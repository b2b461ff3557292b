// The archive's writer and validator as the registry has them, with their errors worded as the
// registry words them: one forward pass into a 65536-byte buffer, out-of-line data first and
// the root last; and validation of untrusted bytes whose root ends them.

export const ARCHIVE_LENGTH = 65536;
export const SCRATCH_LENGTH = 1024;
// The writer keeps at most this many out-of-line positions between resolving a value and
// filling in its root.
export const MAX_PENDING = 8;

const INT32_MAX = 0x7fffffff;

// A value that does not fit the buffer (or the scratch area): its rendering is the writer's.
export class WriteError extends Error {
  constructor(pos, bytesNeeded, scratch) {
    super(
      scratch
        ? `SerializerError(ScratchSpaceOverflow { pos: ${pos}, bytes_needed: ${bytesNeeded}, scratch_len: ${SCRATCH_LENGTH} })`
        : `SerializerError(Overflow { pos: ${pos}, bytes_needed: ${bytesNeeded}, archive_len: ${ARCHIVE_LENGTH} })`,
    );
    this.name = "WriteError";
    this.rendering = this.message;
  }
}

export class Writer {
  constructor() {
    this.bytes = new Uint8Array(ARCHIVE_LENGTH);
    this.pos = 0;
    this.scratchUsed = 0;
    this.pending = [];
    this.taken = 0;
  }
  // Claims `size` zero bytes at the current position and returns where they begin.
  reserve(size) {
    if (size > ARCHIVE_LENGTH - this.pos) throw new WriteError(this.pos, size, false);
    const at = this.pos;
    this.pos += size;
    return at;
  }
  write(data) {
    const at = this.reserve(data.length);
    this.bytes.set(data, at);
  }
  padTo(align) {
    const gap = (align - (this.pos % align)) % align;
    if (gap !== 0) this.reserve(gap);
  }
  reserveRoot(size, align) {
    this.padTo(align);
    return this.reserve(size);
  }
  beginElements(align) {
    this.padTo(align);
    this.remember(this.pos);
  }
  claimScratch(count) {
    if (count > SCRATCH_LENGTH - this.scratchUsed) throw new WriteError(SCRATCH_LENGTH, 1, true);
    this.scratchUsed += count;
  }
  remember(position) {
    this.pending.push(position);
  }
  recall() {
    return this.taken < this.pending.length ? this.pending[this.taken++] : 0;
  }
  result() {
    return this.bytes.slice(0, this.pos);
  }
}

// The kinds of the structure checks and how each renders.
const hex = (address) => `0x${(address >>> 0).toString(16)}`;

export class CheckError extends Error {
  constructor(fields) {
    super("");
    Object.assign(this, fields);
    this.name = "CheckError";
    this.frames = [];
  }
  // One level of nesting between the root and the failing value, innermost first (at most 6).
  wrap(frame) {
    if (this.frames.length < 6) this.frames.push(frame);
    return this;
  }
  archiveError() {
    const range = (name) => `, ${name}: ${hex(this.rangeStart)}..${hex(this.rangeEnd)}`;
    let inner;
    switch (this.kind) {
      case "Overflow":
        inner = `Overflow { base: ${hex(this.ptr)}, offset: ${this.offset}`;
        break;
      case "OutOfBounds":
        inner = `OutOfBounds { base: ${hex(this.ptr)}, offset: ${this.offset}${range("range")}`;
        break;
      case "Overrun":
        inner = `Overrun { ptr: ${hex(this.ptr)}, size: ${this.size}${range("range")}`;
        break;
      case "Unaligned":
        inner = `Unaligned { ptr: ${hex(this.ptr)}, align: ${this.size}`;
        break;
      case "SubtreePointerOutOfBounds":
        inner = `SubtreePointerOutOfBounds { ptr: ${hex(this.ptr)}${range("subtree_range")}`;
        break;
      case "SubtreePointerOverrun":
        inner = `SubtreePointerOverrun { ptr: ${hex(this.ptr)}, size: ${this.size}${range("subtree_range")}`;
        break;
      case "LayoutError":
        inner = "LayoutError { layout_error: LayoutError";
        break;
    }
    return `ContextError(ArchiveError(${inner} }))`;
  }
  // The text the registry puts after "Argument should correctly deserialize: ".
  get rendering() {
    if (this.atRoot) return this.archiveError();
    let out = "CheckBytesError(";
    for (let i = this.frames.length - 1; i >= 0; --i) {
      const frame = this.frames[i];
      out += frame.field !== undefined ? `StructCheckError { field_name: "${frame.field}", inner: ` : frame.first ? "T1(" : "T0(";
    }
    out += this.kind === "InvalidTag" ? `InvalidTag(${this.tag})` : this.archiveError();
    for (const frame of this.frames) out += frame.field !== undefined ? " }" : ")";
    return out + ")";
  }
  toString() {
    return this.rendering;
  }
}

// Validation of bytes [0, length) as one archive whose root ends them. Addresses in errors count
// from `base`, the address of the first byte.
export class Validator {
  constructor(bytes, base) {
    this.bytes = bytes;
    this.length = bytes.length;
    this.base = base >>> 0;
    this.claimStart = 0;
    this.claimEnd = 0;
  }
  fail(kind, ptr, offset, size, rangeStart, rangeEnd) {
    return new CheckError({ kind, ptr: ptr >>> 0, offset, size, rangeStart: rangeStart >>> 0, rangeEnd: rangeEnd >>> 0 });
  }
  // The root's position, or throws.
  checkRoot(size, align) {
    if (this.length < size) {
      const error = this.fail("OutOfBounds", this.base, this.length - size, 0, this.base, this.base + this.length);
      error.atRoot = true;
      throw error;
    }
    const root = this.length - size;
    if ((this.base + root) % align !== 0) {
      const error = this.fail("Unaligned", this.base + root, 0, align, this.base, this.base + this.length);
      error.atRoot = true;
      throw error;
    }
    this.claimStart = 0;
    this.claimEnd = root;
    return root;
  }
  // Out-of-line data of `count` elements at `offset` from the value at `at`; claims it and
  // returns where it begins, or throws.
  checkSubtree(at, offset, count, elementSize, elementAlign) {
    const t = at + offset;
    if (t > INT32_MAX) throw this.fail("Overflow", this.base + at, offset, 0, 0, 0);
    if (t < 0 || t > this.length)
      throw this.fail("OutOfBounds", this.base + at, offset, 0, this.base, this.base + this.length);
    if (count > Math.floor((INT32_MAX - (elementAlign - 1)) / elementSize)) throw this.fail("LayoutError", 0, 0, 0, 0, 0);
    const bytes = count * elementSize;
    const ptr = this.base + t;
    if (this.length - t < bytes) throw this.fail("Overrun", ptr, 0, bytes, this.base, this.base + this.length);
    const inside = this.claimStart <= t && (count === 0 ? t <= this.claimEnd : t < this.claimEnd);
    if (!inside)
      throw this.fail("SubtreePointerOutOfBounds", ptr, 0, 0, this.base + this.claimStart, this.base + this.claimEnd);
    if (this.claimEnd - t < bytes)
      throw this.fail("SubtreePointerOverrun", ptr, 0, bytes, this.base + this.claimStart, this.base + this.claimEnd);
    this.claimStart = t + bytes;
    return t;
  }
  checkTag(at, variants) {
    const tag = this.bytes[at];
    if (tag >= variants) {
      const error = this.fail("InvalidTag", 0, 0, 0, 0, 0);
      error.tag = tag;
      throw error;
    }
  }
}
