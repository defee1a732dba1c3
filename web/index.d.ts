/** What a copy goes without: every metadata block (the orientation kept as a
 * minimal record), positions and place names, or those and the device. */
export type Mode = 'all' | 'gps' | 'gps-device' | 0 | 1 | 2;

export interface ScrubOptions {
  /** Default 'all'. */
  mode?: Mode;
  /** The library's own copy, byte for byte what exif_strip writes: EXIF only. */
  exact?: boolean;
  /** Under 'all', no orientation record either. */
  dropOrientation?: boolean;
}

export type FindingKind = 'position' | 'place' | 'device' | 'serial' | 'unverified';

export interface Finding {
  kind: FindingKind;
  /** The part of the file: "exif.gps", "xmp:exif:GPSLatitude", ... */
  where: string;
  /** Byte offset in the file where it starts; 0 when not known. */
  offset: number;
  /** What it says, as text; "" when long, binary or unread. */
  value: string;
}

/** The library's exif_read report of the EXIF the photo holds. */
export interface Report {
  make?: string;
  model?: string;
  datetime?: string;
  gps_lat?: number;
  gps_lon?: number;
  error?: string;
  [field: string]: unknown;
}

/** The engine's failure: `code` is its status (VELMORA_SCRUB_E_*), `message`
 * its words for it, `systemError` errno behind it or 0. */
export declare class ScrubError extends Error {
  readonly name: 'ScrubError';
  readonly code: number;
  readonly systemError: number;
}

export type Photo = Uint8Array | ArrayBuffer | ArrayBufferView;

/** The scrubbed copy of a photo in any format the engine reads. */
export declare function scrub(photo: Photo, options?: ScrubOptions): Promise<Uint8Array>;
/** What the photo still holds, in the order of the file. */
export declare function check(photo: Photo): Promise<Finding[]>;
/** The report on the EXIF the photo holds. */
export declare function read(photo: Photo): Promise<Report>;
/** The engine's version text. */
export declare function version(): Promise<string>;
