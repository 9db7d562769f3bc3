// The IDE side of the app's debug connection. Every transport hands out the
// app's connections one after another as plain streams; what is said on
// them (the command frames) is the conversation's business.
using System;
using System.Collections.Generic;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;

namespace BrevaneIde {

interface ITransport : IDisposable {
	// The launch options and environment that make the app use this transport.
	void Configure (AppLaunch launch);
	// The app's next connection; null when none came within the time limit.
	Stream Next (TimeSpan limit);
	// Where the IDE waits for the app, for messages.
	string Describe ();
}

// "usb": the app listens on the IDE port on loopback and the IDE connects in.
sealed class UsbTransport : ITransport {
	readonly int port;

	public UsbTransport (int port) { this.port = port; }

	public void Configure (AppLaunch launch)
	{
		launch.Options.AddRange (new [] { "--connection-mode", "usb", "--wendlescope-port", port.ToString () });
	}

	public Stream Next (TimeSpan limit)
	{
		DateTime end = DateTime.UtcNow + limit;
		while (DateTime.UtcNow < end) {
			var socket = new Socket (AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
			try {
				socket.Connect (new IPEndPoint (IPAddress.Loopback, port));
				socket.NoDelay = true;
				return new HangingUpStream (socket);
			} catch (SocketException) {
				socket.Close ();
				Thread.Sleep (5);
			}
		}
		return null;
	}

	public string Describe () => "port " + port + " over usb: the IDE connects to the app on loopback";

	public void Dispose () { }
}

// A connection to the app that the IDE ends by closing its sending side and
// waiting a moment for the app to close its own: the app finds out whose
// every connection is before it reads a command from it, and the owner of
// one whose IDE end is already gone cannot be told from another user's.
sealed class HangingUpStream : NetworkStream {
	static readonly int WaitMilliseconds = 2000;
	bool hungUp;

	public HangingUpStream (Socket socket) : base (socket, true) { }

	protected override void Dispose (bool disposing)
	{
		if (disposing && !hungUp) {
			hungUp = true;
			try {
				Socket.Shutdown (SocketShutdown.Send);
				Socket.ReceiveTimeout = WaitMilliseconds;
				var buffer = new byte [256];
				while (Socket.Receive (buffer) > 0) {
				}
			} catch (SocketException) {
			} catch (ObjectDisposedException) {
			}
		}
		base.Dispose (disposing);
	}
}

// "wifi": the IDE listens on loopback and the app connects out to the hosts
// it is given.
sealed class WifiTransport : ITransport {
	readonly TcpListener listener;

	public WifiTransport (int port)
	{
		listener = new TcpListener (IPAddress.Loopback, port);
		listener.Start ();
	}

	public int Port => ((IPEndPoint) listener.LocalEndpoint).Port;

	public void Configure (AppLaunch launch)
	{
		launch.Options.AddRange (new [] { "--connection-mode", "wifi", "--wendlescope-port", Port.ToString () });
		launch.Environment ["__BREVANE_DEBUG_HOSTS__"] = "127.0.0.1";
	}

	public Stream Next (TimeSpan limit)
	{
		if (!listener.Server.Poll ((int) Math.Min (int.MaxValue, limit.TotalMilliseconds * 1000), SelectMode.SelectRead))
			return null;
		TcpClient client = listener.AcceptTcpClient ();
		client.NoDelay = true;
		return client.GetStream ();
	}

	public string Describe () => "port " + Port + " over wifi: the IDE listens on loopback";

	public void Dispose () { listener.Stop (); }
}

// "http": the app tunnels each connection through HTTP. Bytes to the app
// are the body of the connection's download; bytes from it arrive as
// numbered uploads, which are put back in order here.
sealed class HttpTransport : ITransport {
	readonly TcpListener listener;
	readonly Thread acceptor;
	readonly object gate = new object ();
	readonly Dictionary<string, TunnelStream> streams = new Dictionary<string, TunnelStream> ();
	readonly Queue<TunnelStream> fresh = new Queue<TunnelStream> ();
	volatile bool stopped;

	public HttpTransport (int port)
	{
		listener = new TcpListener (IPAddress.Loopback, port);
		listener.Start ();
		acceptor = new Thread (Accept) { IsBackground = true, Name = "tunnel acceptor" };
		acceptor.Start ();
	}

	public int Port => ((IPEndPoint) listener.LocalEndpoint).Port;

	public void Configure (AppLaunch launch)
	{
		launch.Options.AddRange (new [] { "--connection-mode", "http", "--wendlescope-port", Port.ToString () });
		launch.Environment ["__BREVANE_DEBUG_HOSTS__"] = "127.0.0.1";
	}

	public Stream Next (TimeSpan limit)
	{
		DateTime end = DateTime.UtcNow + limit;
		lock (gate) {
			while (fresh.Count == 0) {
				TimeSpan left = end - DateTime.UtcNow;
				if (left <= TimeSpan.Zero || stopped)
					return null;
				Monitor.Wait (gate, left);
			}
			return fresh.Dequeue ();
		}
	}

	public string Describe () => "port " + Port + " over http: the IDE serves the tunnel on loopback";

	void Accept ()
	{
		while (!stopped) {
			TcpClient client;
			try {
				client = listener.AcceptTcpClient ();
			} catch (Exception) {
				return;
			}
			new Thread (() => Serve (client)) { IsBackground = true, Name = "tunnel request" }.Start ();
		}
	}

	void Serve (TcpClient client)
	{
		try {
			NetworkStream net = client.GetStream ();
			for (;;) {
				Request request = Request.Read (net);
				if (request == null)
					break;
				if (request.Path == "/download") {
					// The download's body is the stream to the app: answered with
					// no length, and the socket belongs to the stream from now on.
					// The answer's head goes first: a command written before it
					// would not be HTTP.
					Write (net, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
					var stream = new TunnelStream (net);
					lock (gate) {
						streams [request.Query ("pid") + "/" + request.Query ("id")] = stream;
						fresh.Enqueue (stream);
						Monitor.PulseAll (gate);
					}
					// The app sends nothing more on it: its end is the connection's.
					var rest = new byte [256];
					try {
						while (net.Read (rest, 0, rest.Length) > 0) {
						}
					} catch (IOException) {
					}
					stream.Close ();
					break;
				}
				if (request.Path == "/upload") {
					TunnelStream stream;
					lock (gate)
						streams.TryGetValue (request.Query ("pid") + "/" + request.Query ("id"), out stream);
					int number;
					if (stream != null && int.TryParse (request.Query ("upload-id"), out number))
						stream.Arrived (number, request.Body);
					Write (net, stream != null ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
						: "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
					continue;
				}
				Write (net, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
			}
		} catch (Exception) {
		} finally {
			client.Close ();
		}
	}

	static void Write (Stream stream, string text)
	{
		byte[] bytes = Encoding.ASCII.GetBytes (text);
		stream.Write (bytes, 0, bytes.Length);
		stream.Flush ();
	}

	public void Dispose ()
	{
		stopped = true;
		listener.Stop ();
		lock (gate) {
			foreach (TunnelStream stream in streams.Values)
				stream.Close ();
			Monitor.PulseAll (gate);
		}
	}

	// One HTTP request: the request line, the headers, a Content-Length body.
	sealed class Request {
		public string Path;
		public Dictionary<string, string> Parameters = new Dictionary<string, string> ();
		public byte[] Body = new byte [0];

		public string Query (string name)
		{
			string value;
			return Parameters.TryGetValue (name, out value) ? value : "";
		}

		public static Request Read (Stream stream)
		{
			string line = ReadLine (stream);
			if (line == null)
				return null;
			string[] parts = line.Split (' ');
			if (parts.Length < 2)
				return null;
			var request = new Request ();
			string target = parts [1];
			int question = target.IndexOf ('?');
			request.Path = question < 0 ? target : target.Substring (0, question);
			if (question >= 0) {
				foreach (string pair in target.Substring (question + 1).Split ('&')) {
					int equals = pair.IndexOf ('=');
					if (equals > 0)
						request.Parameters [pair.Substring (0, equals)] = Uri.UnescapeDataString (pair.Substring (equals + 1));
				}
			}
			long length = 0;
			bool chunked = false, expect = false;
			for (int count = 0; ; count++) {
				string header = ReadLine (stream);
				if (header == null || count > 100)
					return null;
				if (header.Length == 0)
					break;
				int colon = header.IndexOf (':');
				if (colon < 0)
					continue;
				string name = header.Substring (0, colon).Trim ().ToLowerInvariant ();
				string value = header.Substring (colon + 1).Trim ();
				if (name == "content-length")
					long.TryParse (value, out length);
				else if (name == "transfer-encoding" && value.ToLowerInvariant ().Contains ("chunked"))
					chunked = true;
				else if (name == "expect" && value.ToLowerInvariant () == "100-continue")
					expect = true;
			}
			if (expect) {
				byte[] go = Encoding.ASCII.GetBytes ("HTTP/1.1 100 Continue\r\n\r\n");
				stream.Write (go, 0, go.Length);
			}
			if (chunked)
				request.Body = ReadChunked (stream);
			else if (length > 0 && length <= 1 << 20)
				request.Body = ReadExactly (stream, (int) length);
			else if (length > 0)
				return null;
			return request;
		}

		static byte[] ReadChunked (Stream stream)
		{
			var body = new MemoryStream ();
			for (;;) {
				string size = ReadLine (stream);
				if (size == null)
					throw new IOException ("the chunked body ended early");
				int semicolon = size.IndexOf (';');
				int length = Convert.ToInt32 ((semicolon < 0 ? size : size.Substring (0, semicolon)).Trim (), 16);
				if (length == 0) {
					while (!string.IsNullOrEmpty (ReadLine (stream))) {
					}
					return body.ToArray ();
				}
				byte[] chunk = ReadExactly (stream, length);
				body.Write (chunk, 0, chunk.Length);
				ReadLine (stream);
			}
		}

		static byte[] ReadExactly (Stream stream, int length)
		{
			var bytes = new byte [length];
			for (int done = 0; done < length; ) {
				int n = stream.Read (bytes, done, length - done);
				if (n <= 0)
					throw new IOException ("the request ended early");
				done += n;
			}
			return bytes;
		}

		static string ReadLine (Stream stream)
		{
			var line = new StringBuilder ();
			for (;;) {
				int b = stream.ReadByte ();
				if (b < 0)
					return line.Length == 0 ? null : line.ToString ();
				if (b == '\n')
					return line.ToString ().TrimEnd ('\r');
				if (line.Length > 8192)
					throw new IOException ("a header line is too long");
				line.Append ((char) b);
			}
		}
	}
}

// One tunnel connection as a stream: writes go into the download's body,
// reads take the uploads in the order of their numbers.
sealed class TunnelStream : Stream {
	readonly Stream download;
	readonly object gate = new object ();
	readonly SortedDictionary<int, byte[]> early = new SortedDictionary<int, byte[]> ();
	readonly Queue<byte[]> ready = new Queue<byte[]> ();
	byte[] current;
	int offset;
	int next = 1;
	bool closed;

	public TunnelStream (Stream download) { this.download = download; }

	public void Arrived (int number, byte[] bytes)
	{
		lock (gate) {
			if (number < next)
				return;
			early [number] = bytes;
			byte[] found;
			while (early.TryGetValue (next, out found)) {
				early.Remove (next++);
				if (found.Length > 0)
					ready.Enqueue (found);
			}
			Monitor.PulseAll (gate);
		}
	}

	public override int Read (byte[] buffer, int index, int count)
	{
		lock (gate) {
			while (current == null || offset == current.Length) {
				if (ready.Count > 0) {
					current = ready.Dequeue ();
					offset = 0;
					continue;
				}
				if (closed)
					return 0;
				Monitor.Wait (gate);
			}
			int n = Math.Min (count, current.Length - offset);
			Buffer.BlockCopy (current, offset, buffer, index, n);
			offset += n;
			return n;
		}
	}

	public override void Write (byte[] buffer, int index, int count)
	{
		download.Write (buffer, index, count);
		download.Flush ();
	}

	public override void Close ()
	{
		lock (gate) {
			closed = true;
			Monitor.PulseAll (gate);
		}
		base.Close ();
	}

	public override bool CanRead => true;
	public override bool CanWrite => true;
	public override bool CanSeek => false;
	public override long Length => throw new NotSupportedException ();
	public override long Position { get => throw new NotSupportedException (); set => throw new NotSupportedException (); }
	public override void Flush () { download.Flush (); }
	public override long Seek (long offset, SeekOrigin origin) => throw new NotSupportedException ();
	public override void SetLength (long value) => throw new NotSupportedException ();
}

}
