// Environment.Exit in Main while a foreground thread would run for a long
// time: the process does not wait for it.
using System;
using System.Threading;

class ExitWithForegroundThread {
	static int Main ()
	{
		new Thread (() => Thread.Sleep (30000)).Start ();
		Thread.Sleep (50);
		Environment.Exit (12);
		return 1;
	}
}
