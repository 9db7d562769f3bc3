// A static constructor that throws: every use of the type then throws
// TypeInitializationException with the original as the inner exception.
using System;

class Broken {
	public static int Value;

	static Broken ()
	{
		Value = 1;
		throw new InvalidOperationException ("cctor");
	}
}

class ExceptionStaticConstructor {
	static int Main ()
	{
		for (int i = 0; i < 2; i++) {
			try {
				Console.WriteLine (Broken.Value);
				return 1;
			} catch (TypeInitializationException e) {
				if (!(e.InnerException is InvalidOperationException))
					return 2;
			}
		}
		return 0;
	}
}
