// Weak references: the target lives while it is held, a short reference
// clears at collection, a long one only once the finalizer has run; weak
// GC handles behave the same.
using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

class WeakReferences {
	static int finalized;

	class Tracked {
		~Tracked () { finalized++; }
	}

	[MethodImpl (MethodImplOptions.NoInlining)]
	static WeakReference [] MakeShort (int count)
	{
		var refs = new WeakReference [count];
		for (int i = 0; i < count; i++)
			refs [i] = new WeakReference (new object ());
		return refs;
	}

	[MethodImpl (MethodImplOptions.NoInlining)]
	static GCHandle [] MakeHandles (int count)
	{
		var handles = new GCHandle [count];
		for (int i = 0; i < count; i++)
			handles [i] = GCHandle.Alloc (new Tracked (), GCHandleType.WeakTrackResurrection);
		return handles;
	}

	static int Main ()
	{
		var held = new object ();
		var strong = new WeakReference (held);
		var shorts = MakeShort (100);
		var handles = MakeHandles (100);
		GC.Collect ();
		GC.WaitForPendingFinalizers ();
		GC.Collect ();
		if (!strong.IsAlive || strong.Target != held)
			return 1;
		int alive = 0;
		foreach (var r in shorts)
			if (r.IsAlive)
				alive++;
		if (alive > 10)
			return 2;
		int tracked = 0;
		foreach (var h in handles) {
			if (h.Target != null)
				tracked++;
			h.Free ();
		}
		if (tracked > 10)
			return 3;
		if (finalized < 90)
			return 4;
		GC.KeepAlive (held);
		return 0;
	}
}
