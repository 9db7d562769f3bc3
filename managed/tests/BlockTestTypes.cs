// Managed methods that take and return delegates, for the block tests.
using System;

namespace BlockTestTypes {

	public delegate int IntOp (int value);
	public delegate double Mix (double a, bool negate, long b);

	public static class Methods {
		public static int Apply (IntOp op, int value) => op (value);
		public static double ApplyMix (Mix mix, double a, bool negate, long b) => mix (a, negate, b);
		// Each test that counts creator look-ups uses a method of its own: the
		// host's cache lives as long as the process.
		public static int Cached (IntOp op) => op (1);
		public static int Failing (IntOp op) => 0;
		public static int Nil (IntOp op) => 0;
		public static IntOp Doubler () => v => v * 2;
		public static Mix Mixer () => (a, negate, b) => (negate ? -a : a) + b;
		// A creator named by a token: takes the block, makes the delegate.
		public static IntOp Offset (IntPtr block) => v => v + (block == IntPtr.Zero ? 0 : 1000);
	}
}
