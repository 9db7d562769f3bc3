// The app a real soft-debugger client attaches to: Main calls Compute,
// where the client stops, reads the argument and runs Describe in the app,
// then lets the app run to its end; Main's result is the exit code.
using System;

static class DebuggeeApp
{
	static int Compute (int value)
	{
		int doubled = value * 2;
		return doubled;
	}

	static string Describe (int value)
	{
		return "described " + value;
	}

	static int Main (string[] args)
	{
		Console.WriteLine ("debuggee started");
		int result = Compute (21);
		Console.WriteLine ("debuggee result " + result);
		return result;
	}
}
