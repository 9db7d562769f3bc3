// Managed types the object-bridge unit tests look up through Mono's
// embedding interface: a peer type with a method to check casts against, a
// native-object wrapper that is not an NSObject, and signatures with known
// parameter and return types.
using System;
using Foundation;
using ObjCRuntime;

namespace BridgeTestTypes {

	public class Target : NSObject {
		protected Target (IntPtr handle) : base (handle)
		{
		}

		public void Poke ()
		{
		}
	}

	// Stands for a native object without being a peer.
	public class NativeThing : INativeObject {
		readonly IntPtr handle;

		NativeThing (IntPtr handle)
		{
			this.handle = handle;
		}

		public IntPtr Handle => handle;

		public static NativeThing Make (IntPtr handle) => new NativeThing (handle);
	}

	public static class Signatures {
		public static string Sample (int count, NSObject peer) => null;

		public static int? Optional () => null;
	}
}
