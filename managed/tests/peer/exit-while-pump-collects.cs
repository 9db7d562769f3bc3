// Environment.Exit about one second after the start, while a large live heap
// keeps a full collection busy: a host that collects on a timer is then
// often in the middle of one.
using System;
using System.Threading;

class ExitWhilePumpCollects {
	static object [] live = new object [200000];

	static int Main ()
	{
		for (int i = 0; i < live.Length; i++)
			live [i] = new int [8];
		var jitter = new Random ();
		Thread.Sleep (850 + jitter.Next (300));
		Environment.Exit (15);
		return 1;
	}
}
