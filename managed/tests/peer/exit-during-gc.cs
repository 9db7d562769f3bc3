// Environment.Exit while other threads collect and allocate without pause.
using System;
using System.Threading;

class ExitDuringGC {
	static int Main ()
	{
		for (int i = 0; i < 3; i++)
			new Thread (() => { for (;;) GC.Collect (); }) { IsBackground = true }.Start ();
		for (int i = 0; i < 3; i++)
			new Thread (() => { for (;;) new byte [1024].ToString (); }).Start ();
		Thread.Sleep (200);
		Environment.Exit (11);
		return 1;
	}
}
