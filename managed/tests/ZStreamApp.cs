// End to end from managed code: data compressed through the host's deflate
// stream helper decompresses with the class library's GZipStream and
// DeflateStream, and what those compress decompresses through the helper,
// for gzip and raw deflate, empty to multi-megabyte inputs.
// Prints one line per failure and a summary; exits 0 when every case passed.
using System;
using System.Collections.Generic;
using System.IO;
using System.IO.Compression;
using System.Runtime.InteropServices;

static class ZStreamApp
{
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	delegate int TransferFunc (IntPtr data, int length, IntPtr gchandle);

	[DllImport ("__Internal")]
	static extern IntPtr CreateZStream (int compress, [MarshalAs (UnmanagedType.U1)] bool gzip, TransferFunc func, IntPtr gchandle);
	[DllImport ("__Internal")]
	static extern int ReadZStream (IntPtr stream, IntPtr buffer, int length);
	[DllImport ("__Internal")]
	static extern int WriteZStream (IntPtr stream, IntPtr buffer, int length);
	[DllImport ("__Internal")]
	static extern int Flush (IntPtr stream);
	[DllImport ("__Internal")]
	static extern int CloseZStream (IntPtr stream);

	const int BlockSize = 4096;

	// The callbacks live as long as the process: native code keeps their pointers.
	static readonly TransferFunc write_to = WriteTo;
	static readonly TransferFunc read_from = ReadFrom;
	static int largest_block;

	// Write side: the helper hands compressed bytes; the handle names a MemoryStream.
	static int WriteTo (IntPtr data, int length, IntPtr gchandle)
	{
		var sink = (MemoryStream) GCHandle.FromIntPtr (gchandle).Target;
		var bytes = new byte [length];
		Marshal.Copy (data, bytes, 0, length);
		sink.Write (bytes, 0, length);
		largest_block = Math.Max (largest_block, length);
		return length;
	}

	// Read side: the helper asks for compressed bytes from a MemoryStream.
	static int ReadFrom (IntPtr data, int length, IntPtr gchandle)
	{
		var source = (MemoryStream) GCHandle.FromIntPtr (gchandle).Target;
		if (length != BlockSize)
			throw new InvalidOperationException ("asked for " + length + " bytes");
		var bytes = new byte [length];
		int n = source.Read (bytes, 0, length);
		Marshal.Copy (bytes, 0, data, n);
		return n;
	}

	// Text-like data with stretches of noise, from a fixed seed.
	static byte[] Sample (int size)
	{
		string[] words = { "zone ", "stream ", "block ", "managed ", "native ", "4096 ", "\n" };
		var data = new byte [size];
		uint x = (uint) size + 1;
		int at = 0;
		while (at < size) {
			x = x * 1664525u + 1013904223u;
			if ((x >> 28) == 0) {
				for (int i = 0; i < 16 && at < size; i++) {
					x = x * 1664525u + 1013904223u;
					data [at++] = (byte) (x >> 24);
				}
			} else {
				foreach (char c in words [(x >> 16) % 7]) {
					if (at == size)
						break;
					data [at++] = (byte) c;
				}
			}
		}
		return data;
	}

	static byte[] NativeCompress (byte[] data, bool gzip, int piece)
	{
		var sink = new MemoryStream ();
		GCHandle handle = GCHandle.Alloc (sink);
		GCHandle pinned = GCHandle.Alloc (data, GCHandleType.Pinned);
		try {
			IntPtr zs = CreateZStream (1, gzip, write_to, GCHandle.ToIntPtr (handle));
			if (zs == IntPtr.Zero)
				throw new Exception ("CreateZStream gave null");
			IntPtr start = pinned.AddrOfPinnedObject ();
			for (int at = 0; at < data.Length; at += piece) {
				int n = Math.Min (piece, data.Length - at);
				int r = WriteZStream (zs, start + at, n);
				if (r != n)
					throw new Exception ("WriteZStream gave " + r);
			}
			int f = Flush (zs);
			if (f != 0)
				throw new Exception ("Flush gave " + f);
			int c = CloseZStream (zs);
			if (c != 0)
				throw new Exception ("CloseZStream gave " + c);
		} finally {
			pinned.Free ();
			handle.Free ();
		}
		return sink.ToArray ();
	}

	static byte[] NativeDecompress (byte[] compressed, bool gzip, int piece)
	{
		var source = new MemoryStream (compressed);
		var output = new MemoryStream ();
		var buffer = new byte [piece];
		GCHandle handle = GCHandle.Alloc (source);
		GCHandle pinned = GCHandle.Alloc (buffer, GCHandleType.Pinned);
		try {
			IntPtr zs = CreateZStream (0, gzip, read_from, GCHandle.ToIntPtr (handle));
			if (zs == IntPtr.Zero)
				throw new Exception ("CreateZStream gave null");
			int n;
			while ((n = ReadZStream (zs, pinned.AddrOfPinnedObject (), piece)) > 0)
				output.Write (buffer, 0, n);
			if (n < 0)
				throw new Exception ("ReadZStream gave " + n);
			int c = CloseZStream (zs);
			if (c != 0)
				throw new Exception ("CloseZStream gave " + c);
		} finally {
			pinned.Free ();
			handle.Free ();
		}
		return output.ToArray ();
	}

	static Stream LibraryStream (Stream inner, bool gzip, CompressionMode mode)
	{
		return gzip ? (Stream) new GZipStream (inner, mode, true) : new DeflateStream (inner, mode, true);
	}

	static byte[] LibraryCompress (byte[] data, bool gzip)
	{
		var sink = new MemoryStream ();
		using (Stream z = LibraryStream (sink, gzip, CompressionMode.Compress))
			z.Write (data, 0, data.Length);
		return sink.ToArray ();
	}

	static byte[] LibraryDecompress (byte[] compressed, bool gzip)
	{
		var output = new MemoryStream ();
		using (Stream z = LibraryStream (new MemoryStream (compressed), gzip, CompressionMode.Decompress))
			z.CopyTo (output);
		return output.ToArray ();
	}

	static bool Same (byte[] a, byte[] b)
	{
		if (a.Length != b.Length)
			return false;
		for (int i = 0; i < a.Length; i++)
			if (a [i] != b [i])
				return false;
		return true;
	}

	static int Main (string[] args)
	{
		int[] sizes = { 0, 1, 100, 4095, 4096, 4097, 8192, 3 * 1024 * 1024 + 17 };
		int passed = 0;
		var failures = new List<string> ();
		foreach (bool gzip in new[] { true, false }) {
			foreach (int size in sizes) {
				string name = (gzip ? "gzip" : "raw") + ", " + size + " bytes";
				byte[] data = Sample (size);
				try {
					largest_block = 0;
					byte[] packed = NativeCompress (data, gzip, 8191);
					if (largest_block > BlockSize)
						throw new Exception ("a block of " + largest_block + " bytes");
					if (gzip && size > 0 && (packed.Length < 18 || packed [0] != 0x1f || packed [1] != 0x8b))
						throw new Exception ("no gzip header");
					if (!Same (LibraryDecompress (packed, gzip), data))
						throw new Exception ("the class library decompressed other data");
					passed++;
				} catch (Exception e) {
					failures.Add ("helper to class library, " + name + ": " + e.Message);
				}
				try {
					if (!Same (NativeDecompress (LibraryCompress (data, gzip), gzip, 16384), data))
						throw new Exception ("the helper decompressed other data");
					passed++;
				} catch (Exception e) {
					failures.Add ("class library to helper, " + name + ": " + e.Message);
				}
			}
		}
		foreach (string f in failures)
			Console.WriteLine ("ZStreamApp: FAILED " + f);
		if (failures.Count > 0) {
			Console.WriteLine ("ZStreamApp: " + failures.Count + " of " + (passed + failures.Count) + " cases failed");
			return 1;
		}
		Console.WriteLine ("ZStreamApp: all " + passed + " cases passed");
		return 0;
	}
}
