// A finalizer that throws: nobody can catch it, and the process ends.
using System;
using System.Runtime.CompilerServices;
using System.Threading;

class FinalizerThrows {
	~FinalizerThrows ()
	{
		throw new InvalidOperationException ("peer finalizer throws");
	}

	[MethodImpl (MethodImplOptions.NoInlining)]
	static void Drop ()
	{
		for (int i = 0; i < 100; i++)
			new FinalizerThrows ();
	}

	static int Main ()
	{
		Drop ();
		for (int i = 0; i < 300; i++) {
			GC.Collect ();
			GC.WaitForPendingFinalizers ();
			Thread.Sleep (100);
		}
		return 1;
	}
}
