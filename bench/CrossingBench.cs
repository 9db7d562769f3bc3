// The managed half of crossing_bench: an app type whose exported method
// native code calls, and loops of managed sends to a native method, once
// through the binding's Messaging (which the host redirects to its dynamic
// wrapper) and once straight into objc_msgSend.
using System;
using System.Runtime.InteropServices;
using Foundation;
using ObjCRuntime;

// 24 bytes: passed and returned in memory.
[StructLayout (LayoutKind.Sequential)]
public struct CrossingTriple {
	public double X, Y, Z;
}

[Register ("CrossingBenchTarget")]
public class CrossingBenchTarget : NSObject {
	public CrossingBenchTarget ()
	{
	}

	protected CrossingBenchTarget (IntPtr handle) : base (handle)
	{
	}

	[Export ("add:to:")]
	public int Add (int a, int b) => a + b;

	// Two objects with peers in, an object out: what delegates and data sources take.
	[Export ("pick:or:")]
	public NSObject Pick (NSObject a, NSObject b) => a;

	[Export ("echo:")]
	public string Echo (string s) => s;

	[Export ("move:")]
	public CrossingTriple Move (CrossingTriple t) => t;
}

public static class CrossingBench {
	static CrossingBenchTarget target;

	// The native object of the one target, made once; its peer is kept here.
	public static IntPtr Target ()
	{
		if (target == null)
			target = new CrossingBenchTarget ();
		return target.Handle;
	}

	public static object TargetPeer () => target;

	// A second object with a peer, for the object arguments.
	static NSObject other;

	public static IntPtr Other ()
	{
		if (other == null)
			other = new NSObject ();
		return other.Handle;
	}

	public static object OtherPeer () => other;

	// An object of a generated class of the binding: its methods are the
	// registrar's trampolines.
	static MarshalProbe probe;

	public static IntPtr Probe ()
	{
		if (probe == null)
			probe = new MarshalProbe ();
		return probe.Handle;
	}

	public static object ProbePeer () => probe;

	// A method lookup callback of the binding's shape (a native-to-managed
	// entry with the binding's exception guard) that looks nothing up: what
	// asking managed code costs before the lookup does any work.
	[UnmanagedFunctionPointer (CallingConvention.Cdecl)]
	unsafe delegate void LookupCallback (IntPtr cls, IntPtr sel, byte is_static, IntPtr native, IntPtr* managed, IntPtr desc, uint* exception);

	static LookupCallback empty_lookup; // kept: native code holds its entry

	static unsafe void EmptyLookup (IntPtr cls, IntPtr sel, byte is_static, IntPtr native, IntPtr* managed, IntPtr desc, uint* exception)
	{
		try {
			*managed = IntPtr.Zero;
		} catch (Exception) {
			*exception = 1;
		}
	}

	public static unsafe IntPtr EmptyLookupEntry ()
	{
		if (empty_lookup == null)
			empty_lookup = EmptyLookup;
		return Marshal.GetFunctionPointerForDelegate (empty_lookup);
	}

	[DllImport ("__Internal", EntryPoint = "objc_msgSend")]
	static extern ulong direct_ulong_objc_msgSend (IntPtr receiver, IntPtr selector);

	public static ulong SendThroughWrapper (IntPtr receiver, IntPtr selector, int count)
	{
		ulong sum = 0;
		for (int i = 0; i < count; i++)
			sum += Messaging.ulong_objc_msgSend (receiver, selector);
		return sum;
	}

	public static ulong SendDirect (IntPtr receiver, IntPtr selector, int count)
	{
		ulong sum = 0;
		for (int i = 0; i < count; i++)
			sum += direct_ulong_objc_msgSend (receiver, selector);
		return sum;
	}
}
