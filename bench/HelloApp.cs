// Prints one line as the first thing its Main does: the end point of the
// start-up measurement.
using System;

static class HelloApp {
	static int Main ()
	{
		Console.WriteLine ("hello");
		return 0;
	}
}
