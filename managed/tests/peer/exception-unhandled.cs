// An exception nobody catches, with an inner exception: the process ends.
using System;

class ExceptionUnhandled {
	static int Main ()
	{
		try {
			throw new ArgumentException ("the inner cause");
		} catch (Exception e) {
			throw new InvalidOperationException ("peer unhandled outer", e);
		}
	}
}
