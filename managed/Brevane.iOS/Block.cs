// Blocks for native calls and delegates over native blocks, for app code
// that sends messages itself. Exported methods need none of this: their block
// parameters arrive as delegates and returned delegates leave as blocks.
//
//   using (var block = new Block ((Action<NSString>) (s => Console.WriteLine (s))))
//       Messaging.void_objc_msgSend_IntPtr (obj, sel, block.Handle);
//
// Parameters and results cross as an exported method's do: scalars and
// sequential structures unchanged, NSObject peers, other INativeObjects and
// strings as native objects.
using System;
using System.Threading;

namespace ObjCRuntime {

	public sealed class Block : IDisposable
#if !NO_INATIVEOBJECT
		, INativeObject
#endif
	{
		IntPtr handle;

		// A heap block that calls `handler`; this object holds its one
		// reference until disposed. Native code that keeps the block copies it
		// (and so holds a reference of its own).
		public Block (Delegate handler)
		{
			handle = Create (handler);
		}

		~Block ()
		{
			Dispose ();
		}

		// The block; IntPtr.Zero once disposed.
		public IntPtr Handle => handle;

		public void Dispose ()
		{
			IntPtr block = Interlocked.Exchange (ref handle, IntPtr.Zero);
			if (block != IntPtr.Zero)
				Release (block);
			GC.SuppressFinalize (this);
		}

		// A heap block that calls `handler`, with one reference that the caller
		// owns and gives up with Release.
		public static IntPtr Create (Delegate handler)
		{
			if (handler == null)
				throw new ArgumentNullException (nameof (handler));
			return BlockSignature.For (handler.GetType ()).CreateBlock (handler);
		}

		// A new reference to a block (a stack block becomes a heap copy).
		public static IntPtr Copy (IntPtr block)
		{
			if (block == IntPtr.Zero)
				throw new ArgumentNullException (nameof (block));
			return Runtime.brevane_block_copy (block);
		}

		public static void Release (IntPtr block)
		{
			if (block == IntPtr.Zero)
				throw new ArgumentNullException (nameof (block));
			Runtime.brevane_block_release (block);
		}

		// A delegate of type T that runs the native block `block`, or null for
		// a null block. The delegate keeps a copy of the block for as long as
		// it lives, so the caller may release its own reference at once.
		public static T GetDelegate<T> (IntPtr block) where T : class
		{
			if (!typeof (Delegate).IsAssignableFrom (typeof (T)))
				throw new ArgumentException (string.Format ("{0} is not a delegate type.", typeof (T).FullName));
			if (block == IntPtr.Zero)
				return null;
			BlockSignature signature = BlockSignature.For (typeof (T));
			return (T) (object) signature.CreateProxy (Copy (block), true);
		}
	}
}
