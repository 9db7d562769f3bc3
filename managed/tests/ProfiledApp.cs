// The smallest program for the log profiler's tests: Mono parses the
// profiler's options, starts the profiler, runs this and shuts down.
static class ProfiledApp {
	static void Main ()
	{
	}
}
