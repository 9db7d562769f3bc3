// Main returns at once, before the host's own threads are settled.
class ReturnFromMain {
	static int Main ()
	{
		return 6;
	}
}
