// Launching the app bundle with the IDE connection, and the command
// conversations that set up its output, debugger and profiler.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;

namespace BrevaneIde {

// What the IDE asks of the app at start-up.
sealed class StartUp {
	public bool Debugger;
	public string Profiler;     // a log-profiler description, or null
	public bool Output = true;  // take the app's standard output and error
}

sealed class AppLaunch {
	public string Bundle;
	public string Executable;
	public readonly List<string> Options = new List<string> ();
	public readonly List<string> Arguments = new List<string> ();
	public readonly Dictionary<string, string> Environment = new Dictionary<string, string> ();
	public int LogLevel;

	public static AppLaunch For (string bundle)
	{
		bundle = Path.GetFullPath (bundle.TrimEnd ('/'));
		if (!Directory.Exists (bundle))
			throw new UsageException ("no app bundle at " + bundle);
		string name = Path.GetFileNameWithoutExtension (bundle);
		string executable = Path.Combine (bundle, name);
		if (!File.Exists (executable))
			throw new UsageException ("the bundle has no launcher named " + name + ": " + bundle + " was not made by make-app-bundle");
		return new AppLaunch { Bundle = bundle, Executable = executable };
	}

	public string SettingsFile => Path.Combine (Bundle, "Settings.bundle", "Root.plist");

	public bool DebugEnabled {
		get {
			if (!File.Exists (SettingsFile))
				return false;
			string text = File.ReadAllText (SettingsFile);
			int key = text.IndexOf ("__tessarine_debug_enabled", StringComparison.Ordinal);
			if (key < 0)
				return false;
			int end = text.IndexOf ('}', key);
			string entry = end < 0 ? text.Substring (key) : text.Substring (key, end - key);
			return entry.Contains ("DefaultValue = \"1\"") || entry.Contains ("<string>1</string>");
		}
	}

	// The app listens for, or connects to, the IDE only when its settings
	// enable debugging.
	public void EnsureDebugEnabled (bool enable)
	{
		if (DebugEnabled)
			return;
		if (!enable)
			throw new UsageException (Path.GetFileName (Bundle) + " is not debug-enabled (its Settings.bundle/Root.plist does not set __tessarine_debug_enabled to \"1\"), so it would not talk to the IDE. Make the bundle with `make-app-bundle --debug`, or pass --enable-debug and brevane-ide writes the setting into the bundle.");
		if (File.Exists (SettingsFile))
			throw new UsageException (SettingsFile + " exists but does not enable debugging; add { Key = \"__tessarine_debug_enabled\"; DefaultValue = \"1\"; } to its PreferenceSpecifiers");
		Directory.CreateDirectory (Path.GetDirectoryName (SettingsFile));
		File.WriteAllText (SettingsFile, "{\n  PreferenceSpecifiers = (\n    { Type = PSToggleSwitchSpecifier; Key = \"__tessarine_debug_enabled\"; DefaultValue = \"1\"; }\n  );\n}\n");
		Console.Error.WriteLine ("brevane-ide: enabled debugging in " + SettingsFile);
	}

	// Breakpoints by line need the symbol files beside the assemblies.
	public IEnumerable<string> AssembliesWithoutSymbols ()
	{
		foreach (string file in Directory.GetFiles (Bundle)) {
			if (!file.EndsWith (".exe", StringComparison.Ordinal) && !file.EndsWith (".dll", StringComparison.Ordinal))
				continue;
			string name = Path.GetFileName (file);
			if (name == "mscorlib.dll" || name.StartsWith ("System", StringComparison.Ordinal) || name.StartsWith ("Mono.", StringComparison.Ordinal) || name == "Brevane.iOS.dll" || name == "Brevane.iOS.Shims.dll")
				continue;
			if (!File.Exists (Path.ChangeExtension (file, ".pdb")) && !File.Exists (file + ".mdb"))
				yield return name;
		}
	}

	public Process Start ()
	{
		var info = new ProcessStartInfo (Executable) {
			UseShellExecute = false,
			WorkingDirectory = Bundle,
		};
		var all = new List<string> (Options);
		if (LogLevel > 0) {
			all.Add ("--log-level");
			all.Add (LogLevel.ToString ());
		}
		foreach (string argument in Arguments) {
			all.Add ("--app-arg");
			all.Add (argument);
		}
		info.Arguments = Quote (all);
		foreach (KeyValuePair<string, string> pair in Environment)
			info.EnvironmentVariables [pair.Key] = pair.Value;
		return Process.Start (info);
	}

	static string Quote (List<string> arguments)
	{
		var line = new StringBuilder ();
		foreach (string argument in arguments) {
			if (line.Length > 0)
				line.Append (' ');
			line.Append ('"');
			foreach (char c in argument) {
				if (c == '"' || c == '\\')
					line.Append ('\\');
				line.Append (c);
			}
			line.Append ('"');
		}
		return line.ToString ();
	}
}

// The command frames: a length byte and up to 255 bytes of ASCII text.
static class Commands {
	public static void Send (Stream stream, string text)
	{
		byte[] bytes = Encoding.ASCII.GetBytes (text);
		if (bytes.Length > 255)
			throw new ArgumentException ("a command is at most 255 bytes: " + text);
		var frame = new byte [bytes.Length + 1];
		frame [0] = (byte) bytes.Length;
		Buffer.BlockCopy (bytes, 0, frame, 1, bytes.Length);
		stream.Write (frame, 0, frame.Length);
		stream.Flush ();
	}
}

// Runs the start-up conversations: the app's output (standard output and
// error, each on a connection of its own, copied to ours), then one control
// connection that chooses the profiler and the debugger. Returns the
// debugger's stream when one was asked for.
sealed class Conversation {
	static readonly TimeSpan ConnectLimit = TimeSpan.FromSeconds (10);
	static readonly TimeSpan Slice = TimeSpan.FromMilliseconds (200);
	readonly ITransport transport;
	readonly Process app;
	readonly List<Thread> pumps = new List<Thread> ();

	public Conversation (ITransport transport, Process app)
	{
		this.transport = transport;
		this.app = app;
	}

	public Stream Run (StartUp startUp)
	{
		if (startUp.Output) {
			Pump (Take ("connect stdout"), Console.OpenStandardOutput ());
			Pump (Take ("connect stderr"), Console.OpenStandardError ());
		}
		Stream control = Connect ();
		Commands.Send (control, "start profiler: " + (startUp.Profiler ?? "no"));
		if (startUp.Debugger) {
			Commands.Send (control, "start debugger: sdb");
			// The app waits for the next connection; one that says nothing ends
			// the connection phase at once.
			if (!(transport is HttpTransport)) {
				Stream last = transport.Next (TimeSpan.FromSeconds (2));
				last?.Close ();
			}
			return control;
		}
		Commands.Send (control, "start debugger: no");
		if (!(transport is HttpTransport))
			control.Close ();
		return null;
	}

	// The app's output has been copied to the end.
	public void WaitForOutput (TimeSpan limit)
	{
		DateTime end = DateTime.UtcNow + limit;
		foreach (Thread pump in pumps) {
			TimeSpan left = end - DateTime.UtcNow;
			if (left > TimeSpan.Zero)
				pump.Join (left);
		}
	}

	// The app's next connection; an app that ends meanwhile stops the wait.
	Stream Connect ()
	{
		DateTime end = DateTime.UtcNow + ConnectLimit;
		for (;;) {
			Stream stream = transport.Next (Slice);
			if (stream != null)
				return stream;
			if (app.HasExited || DateTime.UtcNow >= end)
				throw new NoConnectionException ("the app did not connect to the IDE (" + transport.Describe () + (app.HasExited ? ", and it has ended" : " for " + ConnectLimit.TotalSeconds + " seconds") + "); the app's own \"Brevane.iOS:\" line above says what it tried. Is its launcher a debug build, and the bundle debug-enabled?");
		}
	}

	Stream Take (string command)
	{
		Stream stream = Connect ();
		Commands.Send (stream, command);
		return stream;
	}

	void Pump (Stream from, Stream to)
	{
		var thread = new Thread (() => {
			var buffer = new byte [4096];
			try {
				int n;
				while ((n = from.Read (buffer, 0, buffer.Length)) > 0) {
					to.Write (buffer, 0, n);
					to.Flush ();
				}
			} catch (IOException) {
			} catch (ObjectDisposedException) {
			}
		}) { IsBackground = true, Name = "app output" };
		thread.Start ();
		pumps.Add (thread);
	}
}

class UsageException : Exception {
	public UsageException (string message) : base (message) { }
}

class ToolException : Exception {
	public ToolException (string message) : base (message) { }
}

// The app runs, but without the IDE.
sealed class NoConnectionException : ToolException {
	public NoConnectionException (string message) : base (message) { }
}

}
