// Exceptions thrown and caught: nested handlers, finally order, filters,
// rethrow with the stack kept, and an exception crossing a method boundary.
using System;
using System.Collections.Generic;

class ExceptionCaught {
	static List<string> trace = new List<string> ();

	static void Thrower (int depth)
	{
		if (depth == 0)
			throw new InvalidOperationException ("deep");
		try {
			Thrower (depth - 1);
		} finally {
			trace.Add ("finally " + depth);
		}
	}

	static int Main ()
	{
		try {
			Thrower (3);
			return 1;
		} catch (InvalidOperationException e) when (e.Message == "deep") {
			trace.Add ("caught");
		}
		if (string.Join (",", trace) != "finally 1,finally 2,finally 3,caught")
			return 2;

		try {
			try {
				throw new ArgumentException ("inner");
			} catch (ArgumentException e) {
				throw new ApplicationException ("outer", e);
			}
		} catch (ApplicationException e) {
			if (!(e.InnerException is ArgumentException))
				return 3;
		}

		try {
			try {
				object o = null;
				o.ToString ();
			} catch (NullReferenceException) {
				throw;
			}
		} catch (NullReferenceException e) {
			if (e.StackTrace == null)
				return 4;
		}

		int zero = 0;
		try {
			Console.WriteLine (10 / zero);
			return 5;
		} catch (DivideByZeroException) {
		}
		return 0;
	}
}
