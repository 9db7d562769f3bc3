// brevane-ide: the IDE side of an app's debug connection, on the command line.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using Mono.Debugger.Soft;

namespace BrevaneIde {

static class Program {
	const string Usage = @"usage: brevane-ide COMMAND APP.app [OPTIONS] [-- APP ARGUMENTS]

Commands:
  run      launch the app with the IDE connection, show its output, end with its exit code
  debug    launch the app under the debugger and read debugger commands (a prompt on a
           terminal, one command a line from a pipe); `help` at the prompt lists them
  profile  launch the app with Mono's log profiler and print a report when it ends
  watch    launch the app and show the output it hands to the IDE itself through the
           launcher's output-only entry points (tessarine_debug_listen: the IDE connects
           to --output-port; with --listen, tessarine_debug_connect: the app connects)

Options:
  --transport usb|wifi|http  how the app reaches the IDE (default usb: the app listens on
                             loopback and the IDE connects; wifi: the IDE listens and the app
                             connects; http: the app tunnels through HTTP requests to the IDE)
  --port N                   the IDE port (default: a free port)
  --break FILE:LINE | --break Type.Method
                             (debug) a breakpoint, set before the app starts; repeatable
  --out FILE                 (profile) where the profile is copied (default APP.mlpd)
  --profiler-options OPTS    (profile) log-profiler options (default: alloc,calls is not
                             turned on; give for example alloc or calls)
  --output-port N            (watch) the port of the app's output connection
  --listen                   (watch) the IDE listens on the output port instead
  --enable-debug             write the debug setting into a bundle that lacks it
  -v, --verbose              raise the host's log level (its diagnostics on standard error)
  --log-level N              the host's log level";

	static int Main (string[] args)
	{
		try {
			return Run (args);
		} catch (UsageException e) {
			Console.Error.WriteLine ("brevane-ide: " + e.Message);
			return 2;
		} catch (ToolException e) {
			Console.Error.WriteLine ("brevane-ide: " + e.Message);
			return 3;
		}
	}

	static int Run (string[] args)
	{
		if (args.Length == 0 || args [0] == "-h" || args [0] == "--help") {
			Console.WriteLine (Usage);
			return args.Length == 0 ? 2 : 0;
		}
		string command = args [0];
		if (command != "run" && command != "debug" && command != "profile" && command != "watch")
			throw new UsageException ("unknown command '" + command + "'\n" + Usage);
		if (args.Length < 2)
			throw new UsageException (command + " needs an app bundle\n" + Usage);
		AppLaunch launch = AppLaunch.For (args [1]);
		string transportName = "usb", output = null, profilerOptions = null;
		int port = 0, outputPort = 0;
		bool enableDebug = false, listen = false;
		var breaks = new List<string> ();
		for (int i = 2; i < args.Length; i++) {
			string a = args [i];
			if (a == "--") {
				for (i++; i < args.Length; i++)
					launch.Arguments.Add (args [i]);
				break;
			}
			switch (a) {
			case "--transport": transportName = Value (args, ref i); break;
			case "--port": port = Port (Value (args, ref i)); break;
			case "--break": breaks.Add (Value (args, ref i)); break;
			case "--out": output = Value (args, ref i); break;
			case "--profiler-options": profilerOptions = Value (args, ref i); break;
			case "--enable-debug": enableDebug = true; break;
			case "--output-port": outputPort = Port (Value (args, ref i)); break;
			case "--listen": listen = true; break;
			case "-v": case "--verbose": launch.LogLevel = Math.Max (launch.LogLevel, 1); break;
			case "--log-level":
				int level;
				if (!int.TryParse (Value (args, ref i), out level) || level < 0)
					throw new UsageException ("--log-level takes a number of 0 or more");
				launch.LogLevel = level;
				break;
			default: throw new UsageException ("unknown option '" + a + "'\n" + Usage);
			}
		}
		if (breaks.Count > 0 && command != "debug")
			throw new UsageException ("--break is for debug");
		if (command == "watch") {
			if (outputPort == 0)
				throw new UsageException ("watch needs --output-port: the port the app's tessarine_debug_listen or tessarine_debug_connect is given");
			return Watch (launch, outputPort, listen);
		}
		launch.EnsureDebugEnabled (enableDebug);
		using (ITransport transport = MakeTransport (transportName, port)) {
			transport.Configure (launch);
			switch (command) {
			case "run": return RunApp (launch, transport);
			case "debug": return Debug (launch, transport, breaks);
			default: return Profile (launch, transport, profilerOptions, output);
			}
		}
	}

	static string Value (string[] args, ref int i)
	{
		if (i + 1 >= args.Length)
			throw new UsageException (args [i] + " needs a value");
		return args [++i];
	}

	static int Port (string text)
	{
		int port;
		if (!int.TryParse (text, out port) || port < 1 || port > 65535)
			throw new UsageException ("a port is a number from 1 to 65535: " + text);
		return port;
	}

	static int FreePort ()
	{
		var listener = new TcpListener (IPAddress.Loopback, 0);
		listener.Start ();
		int port = ((IPEndPoint) listener.LocalEndpoint).Port;
		listener.Stop ();
		return port;
	}

	static ITransport MakeTransport (string name, int port)
	{
		switch (name) {
		case "usb": return new UsbTransport (port != 0 ? port : FreePort ());
		case "wifi": return new WifiTransport (port);
		case "http": return new HttpTransport (port);
		default: throw new UsageException ("a transport is usb, wifi or http: " + name);
		}
	}

	static int Finish (Process app, Conversation conversation)
	{
		app.WaitForExit ();
		conversation.WaitForOutput (TimeSpan.FromSeconds (5));
		return app.ExitCode;
	}

	static int RunApp (AppLaunch launch, ITransport transport)
	{
		using (Process app = launch.Start ()) {
			var conversation = new Conversation (transport, app);
			try {
				conversation.Run (new StartUp ());
			} catch (NoConnectionException e) {
				// The app goes on without the IDE, its output straight to ours.
				Console.Error.WriteLine ("brevane-ide: " + e.Message);
			}
			return Finish (app, conversation);
		}
	}

	// Without the IDE nobody drives a debugger or a profiler: the app ends.
	static void EndWithoutIde (Process app)
	{
		if (!app.HasExited) {
			try {
				app.Kill ();
			} catch (InvalidOperationException) {
			}
		}
	}

	static int Debug (AppLaunch launch, ITransport transport, List<string> breaks)
	{
		foreach (string name in launch.AssembliesWithoutSymbols ())
			Console.WriteLine ("warning: no symbols for " + name + ": breakpoints by line cannot bind; compile with `mcs -debug` and bundle the .pdb/.mdb files (make-app-bundle copies them)");
		using (Process app = launch.Start ()) {
			var conversation = new Conversation (transport, app);
			Stream stream;
			try {
				stream = conversation.Run (new StartUp { Debugger = true });
			} catch (NoConnectionException) {
				EndWithoutIde (app);
				throw;
			}
			VirtualMachine vm;
			try {
				vm = VirtualMachineManager.Connect (new StreamConnection (stream), null, null);
			} catch (Exception e) {
				app.Kill ();
				throw new ToolException ("the debugger could not attach: " + e.Message);
			}
			Console.WriteLine ("attached to " + Path.GetFileName (launch.Bundle) + " (pid " + app.Id + ")");
			bool interactive = !Console.IsInputRedirected;
			var session = new DebugSession (vm, Console.In, Console.Out, interactive);
			foreach (string spec in breaks)
				session.AddBreakpoint (spec);
			session.Run ();
			if (session.Killed && !app.WaitForExit (5000))
				app.Kill ();
			int code = Finish (app, conversation);
			// The tunnel's last upload (the VM's death) may not leave before
			// the process ends; the process's own end says the same.
			if (session.ExitCode == null && !session.Killed && !session.Detached)
				Console.WriteLine ("app exited with code " + code);
			return code;
		}
	}

	// The output-only connection: one socket that becomes the app's standard
	// output and error, made when the app calls the entry point.
	static int Watch (AppLaunch launch, int port, bool listen)
	{
		TcpListener listener = null;
		if (listen) {
			listener = new TcpListener (IPAddress.Loopback, port);
			listener.Start ();
		}
		using (Process app = launch.Start ()) {
			Socket socket = null;
			DateTime end = DateTime.UtcNow + TimeSpan.FromSeconds (30);
			while (socket == null && !app.HasExited && DateTime.UtcNow < end) {
				if (listen) {
					if (listener.Server.Poll (50000, SelectMode.SelectRead))
						socket = listener.AcceptSocket ();
					continue;
				}
				var attempt = new Socket (AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
				try {
					attempt.Connect (new IPEndPoint (IPAddress.Loopback, port));
					socket = attempt;
				} catch (SocketException) {
					attempt.Close ();
					System.Threading.Thread.Sleep (10);
				}
			}
			listener?.Stop ();
			if (socket == null) {
				Console.Error.WriteLine ("brevane-ide: the app made no output connection on port " + port + " (does it call " + (listen ? "tessarine_debug_connect" : "tessarine_debug_listen") + " with that port?)");
			} else {
				// Left open both ways: the app takes a close of ours as the IDE
				// leaving, and discards its output from then on.
				using (var stream = new NetworkStream (socket, true)) {
					Stream output = Console.OpenStandardOutput ();
					var buffer = new byte [4096];
					int n;
					try {
						while ((n = stream.Read (buffer, 0, buffer.Length)) > 0) {
							output.Write (buffer, 0, n);
							output.Flush ();
						}
					} catch (IOException) {
					}
				}
			}
			app.WaitForExit ();
			return app.ExitCode;
		}
	}

	static int Profile (AppLaunch launch, ITransport transport, string options, string output)
	{
		string name = Path.GetFileNameWithoutExtension (launch.Bundle) + "-" + Process.GetCurrentProcess ().Id + ".mlpd";
		string description = "log:" + (string.IsNullOrEmpty (options) ? "" : options + ",") + "output=" + name;
		int code;
		using (Process app = launch.Start ()) {
			var conversation = new Conversation (transport, app);
			try {
				conversation.Run (new StartUp { Profiler = description });
			} catch (NoConnectionException) {
				EndWithoutIde (app);
				throw;
			}
			code = Finish (app, conversation);
		}
		string written = ProfileReport.Find (name);
		if (written == null) {
			Console.Error.WriteLine ("brevane-ide: the app wrote no profile (" + name + " is not in its Documents folder); run with -v to see why the host refused or did not load the profiler");
			return code;
		}
		string target = output ?? Path.GetFileNameWithoutExtension (launch.Bundle) + ".mlpd";
		File.Copy (written, target, true);
		File.Delete (written);
		Console.WriteLine ("profile: " + target);
		ProfileReport.Print (target, Console.Out);
		return code;
	}
}

}
