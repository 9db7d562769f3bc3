// Prints what the launch gave the app, one fact per line, for the launch
// tests to compare: arguments, directory, environment, what the host passed
// to the runtime, the assemblies it announced and the bundle path.
// "exit=N" sets the exit code.
using System;
using System.Runtime.InteropServices;
using ObjCRuntime;

static class LaunchApp {
	[DllImport ("__Internal")]
	static extern IntPtr brevane_get_bundle_path ();

	static readonly string [] variables = {
		"MONO_PATH", "MONO_XMLSERIALIZER_THS", "DYLD_BIND_AT_LAUNCH", "MONO_REFLECTION_SERIALIZER", "FOO",
	};

	static int Main (string [] args)
	{
		int exitCode = 0;
		bool exitSeen = false;
		Console.WriteLine ("argc={0}", args.Length);
		for (int i = 0; i < args.Length; i++) {
			Console.WriteLine ("arg[{0}]={1}", i, args [i]);
			if (!exitSeen && args [i].StartsWith ("exit=", StringComparison.Ordinal)) {
				exitCode = int.Parse (args [i].Substring (5));
				exitSeen = true;
			}
		}

		Console.WriteLine ("cwd={0}", Environment.CurrentDirectory);
		foreach (var name in variables)
			Console.WriteLine ("env {0}={1}", name, Environment.GetEnvironmentVariable (name) ?? "(null)");

		Console.WriteLine ("options size={0} flags=0x{1:x} objc-mode={2} managed-mode={3} map={4} locations={5}",
			RuntimeDiagnostics.OptionsSize,
			RuntimeDiagnostics.OptionsFlags,
			(int) RuntimeDiagnostics.ObjectiveCExceptionMode,
			(int) RuntimeDiagnostics.ManagedExceptionMode,
			RuntimeDiagnostics.HasRegistrationMap ? 1 : 0,
			RuntimeDiagnostics.HasAssemblyLocations ? 1 : 0);

		var registered = RuntimeDiagnostics.RegisteredAssemblies;
		var names = new string [registered.Length];
		for (int i = 0; i < registered.Length; i++)
			names [i] = registered [i].GetName ().Name;
		Console.WriteLine ("registered={0}", string.Join (",", names));

		var entry = RuntimeDiagnostics.EntryAssembly;
		Console.WriteLine ("entry={0}", entry == null ? "(null)" : entry.GetName ().Name);

		Console.WriteLine ("bundle={0}", BundlePath ());

		// Formatting a double goes through the class library's native helpers.
		double value = 1.0 / 8;
		Console.WriteLine ("double={0}", value.ToString ());

		// Follows the character-type locale the launch set from the environment.
		Console.WriteLine ("console-encoding={0}", Console.OutputEncoding.WebName);

		return exitCode;
	}

	static string BundlePath ()
	{
		try {
			return Marshal.PtrToStringAnsi (brevane_get_bundle_path ()) ?? "(null)";
		} catch (EntryPointNotFoundException) {
			return "(unavailable)"; // not running inside the launcher
		}
	}
}
