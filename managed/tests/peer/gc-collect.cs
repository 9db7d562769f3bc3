// Collections of every generation with objects alive on many threads'
// stacks and in statics; finalizers run for what was dropped.
using System;
using System.Runtime.CompilerServices;
using System.Threading;

class GCCollect {
	static int finalized;
	static object [] kept = new object [1000];

	class Finalizable {
		~Finalizable () { Interlocked.Increment (ref finalized); }
	}

	[MethodImpl (MethodImplOptions.NoInlining)]
	static void Drop ()
	{
		for (int i = 0; i < 1000; i++)
			new Finalizable ();
	}

	static int Main ()
	{
		for (int i = 0; i < kept.Length; i++)
			kept [i] = new string ('x', i % 50);
		var threads = new Thread [4];
		for (int t = 0; t < threads.Length; t++) {
			threads [t] = new Thread (() => {
				var local = new byte [64];
				for (int i = 0; i < 20000; i++)
					local = new byte [64 + i % 128];
				GC.KeepAlive (local);
			});
			threads [t].Start ();
		}
		for (int g = 0; g <= GC.MaxGeneration; g++)
			GC.Collect (g);
		foreach (var t in threads)
			t.Join ();
		Drop ();
		for (int i = 0; i < 10 && finalized < 900; i++) {
			GC.Collect ();
			GC.WaitForPendingFinalizers ();
		}
		for (int i = 0; i < kept.Length; i++)
			if (((string) kept [i]).Length != i % 50)
				return 1;
		return finalized >= 900 ? 0 : 2;
	}
}
