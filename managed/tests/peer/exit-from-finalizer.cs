// Environment.Exit from a finalizer, on the finalizer thread.
using System;
using System.Runtime.CompilerServices;
using System.Threading;

class ExitFromFinalizer {
	~ExitFromFinalizer ()
	{
		Environment.Exit (10);
	}

	[MethodImpl (MethodImplOptions.NoInlining)]
	static void Drop ()
	{
		for (int i = 0; i < 100; i++)
			new ExitFromFinalizer ();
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
