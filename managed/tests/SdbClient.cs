// A soft-debugger client: connects to the app's USB listener on loopback,
// designates the connection with "start debugger: sdb", attaches through
// it, stops in DebuggeeApp.Compute, reads its argument, runs code in the
// app at the stop, resumes, and waits for the VM's death.
// Usage: SdbClient.exe PORT. Exit code 0 when every step was seen.
using System;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using Mono.Debugger.Soft;

class SocketConnection : Connection
{
	readonly Socket socket;

	public SocketConnection (Socket socket)
	{
		this.socket = socket;
	}

	protected override int TransportSend (byte[] buf, int buf_offset, int len)
	{
		return socket.Send (buf, buf_offset, len, SocketFlags.None);
	}

	protected override int TransportReceive (byte[] buf, int buf_offset, int len)
	{
		return socket.Receive (buf, buf_offset, len, SocketFlags.None);
	}

	protected override void TransportSetTimeouts (int send_timeout, int receive_timeout)
	{
		socket.SendTimeout = send_timeout;
		socket.ReceiveTimeout = receive_timeout;
	}

	protected override void TransportClose ()
	{
		socket.Close ();
	}

	protected override void TransportShutdown ()
	{
		socket.Shutdown (SocketShutdown.Both);
	}
}

static class SdbClient
{
	static Socket ConnectWithRetry (int port)
	{
		for (int tries = 0; tries < 2000; tries++) {
			var socket = new Socket (AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
			try {
				socket.Connect (new IPEndPoint (IPAddress.Loopback, port));
				return socket;
			} catch (SocketException) {
				socket.Close ();
				Thread.Sleep (5);
			}
		}
		return null;
	}

	static int Main (string[] args)
	{
		int port = int.Parse (args [0]);
		Socket socket = ConnectWithRetry (port);
		if (socket == null) {
			Console.WriteLine ("no app");
			return 2;
		}
		var command = "start debugger: sdb";
		var frame = new byte [command.Length + 1];
		frame [0] = (byte) command.Length;
		for (int i = 0; i < command.Length; i++)
			frame [i + 1] = (byte) command [i];
		socket.Send (frame);

		VirtualMachine vm = VirtualMachineManager.Connect (new SocketConnection (socket), null, null);
		Console.WriteLine ("attached");
		vm.EnableEvents (EventType.AssemblyLoad);
		bool stopped = false, argumentSeen = false, ranCode = false, death = false;
		for (;;) {
			EventSet set = vm.GetNextEventSet ();
			bool resume = true;
			foreach (Event e in set.Events) {
				if (e is VMStartEvent) {
					Console.WriteLine ("vm start");
				} else if (e is AssemblyLoadEvent load) {
					if (load.Assembly.GetName ().Name != "DebuggeeApp")
						continue;
					TypeMirror type = load.Assembly.GetType ("DebuggeeApp");
					vm.SetBreakpoint (type.GetMethod ("Compute"), 0);
					Console.WriteLine ("breakpoint set");
				} else if (e is BreakpointEvent hit) {
					stopped = true;
					StackFrame frame0 = hit.Thread.GetFrames () [0];
					Console.WriteLine ("stopped in " + frame0.Method.Name);
					var argument = frame0.GetArgument (0) as PrimitiveValue;
					argumentSeen = argument != null && (int) argument.Value == 21;
					Console.WriteLine ("argument " + (argument == null ? "none" : argument.Value));
					TypeMirror type = frame0.Method.DeclaringType;
					var text = type.InvokeMethod (hit.Thread, type.GetMethod ("Describe"),
						new Value [] { vm.CreateValue (7) }) as StringMirror;
					ranCode = text != null && text.Value == "described 7";
					Console.WriteLine ("ran " + (text == null ? "nothing" : text.Value));
				} else if (e is VMDeathEvent) {
					death = true;
					resume = false;
					Console.WriteLine ("vm death");
				} else if (e is VMDisconnectEvent) {
					Console.WriteLine ("disconnected");
					return stopped && argumentSeen && ranCode && death ? 0 : 1;
				}
			}
			if (resume) {
				try {
					vm.Resume ();
				} catch (VMNotSuspendedException) {
				}
			}
		}
	}
}
