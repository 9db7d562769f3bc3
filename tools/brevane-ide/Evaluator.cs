// Expressions of the print command: names (locals, arguments, this, its
// fields and properties, types), member access, property getters, calls with
// literal or nested arguments, and literals. The app runs the getters and
// methods, as the soft debugger evaluates them.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Text;
using Mono.Debugger.Soft;

namespace BrevaneIde {

class EvaluationException : Exception {
	public EvaluationException (string message) : base (message) { }
}

sealed class Evaluator {
	readonly VirtualMachine vm;
	readonly ThreadMirror thread;
	readonly StackFrame frame;
	readonly Func<Func<Value>, Value> quietly;
	List<string> tokens;
	int position;

	public Evaluator (VirtualMachine vm, ThreadMirror thread, StackFrame frame, Func<Func<Value>, Value> quietly)
	{
		this.quietly = quietly;
		this.vm = vm;
		this.thread = thread;
		this.frame = frame;
	}

	// A value, or a type when the name is a type's (for static members).
	sealed class Result {
		public Value Value;
		public TypeMirror Type;
	}

	public Value Evaluate (string expression)
	{
		tokens = Tokenize (expression);
		position = 0;
		Result result = Expression ();
		if (position != tokens.Count)
			throw new EvaluationException ("cannot read '" + tokens [position] + "' in " + expression);
		if (result.Value == null && result.Type != null)
			throw new EvaluationException (result.Type.FullName + " is a type");
		return result.Value;
	}

	static List<string> Tokenize (string text)
	{
		var list = new List<string> ();
		for (int i = 0; i < text.Length; ) {
			char c = text [i];
			if (char.IsWhiteSpace (c)) {
				i++;
			} else if (char.IsLetter (c) || c == '_') {
				int start = i;
				while (i < text.Length && (char.IsLetterOrDigit (text [i]) || text [i] == '_'))
					i++;
				list.Add (text.Substring (start, i - start));
			} else if (char.IsDigit (c) || (c == '-' && i + 1 < text.Length && char.IsDigit (text [i + 1]))) {
				int start = i++;
				while (i < text.Length && (char.IsDigit (text [i]) || text [i] == '.'))
					i++;
				list.Add (text.Substring (start, i - start));
			} else if (c == '"') {
				var literal = new StringBuilder ("\"");
				for (i++; i < text.Length && text [i] != '"'; i++) {
					if (text [i] == '\\' && i + 1 < text.Length)
						i++;
					literal.Append (text [i]);
				}
				if (i >= text.Length)
					throw new EvaluationException ("a string literal does not end: " + text);
				i++;
				list.Add (literal.ToString ());
			} else if (".(),".IndexOf (c) >= 0) {
				list.Add (c.ToString ());
				i++;
			} else {
				throw new EvaluationException ("cannot read '" + c + "' in " + text);
			}
		}
		return list;
	}

	string Peek => position < tokens.Count ? tokens [position] : null;

	string Take ()
	{
		if (position >= tokens.Count)
			throw new EvaluationException ("the expression ends early");
		return tokens [position++];
	}

	Result Expression ()
	{
		Result result = Primary ();
		while (Peek == ".") {
			position++;
			string member = Take ();
			if (Peek == "(") {
				result = Call (result, member, Arguments ());
			} else {
				result = Member (result, member);
			}
		}
		return result;
	}

	List<Value> Arguments ()
	{
		Take (); // (
		var values = new List<Value> ();
		if (Peek == ")") {
			position++;
			return values;
		}
		for (;;) {
			Result argument = Expression ();
			if (argument.Value == null && argument.Type != null)
				throw new EvaluationException (argument.Type.FullName + " is a type, not a value");
			values.Add (argument.Value);
			string next = Take ();
			if (next == ")")
				return values;
			if (next != ",")
				throw new EvaluationException ("expected ',' or ')' but found '" + next + "'");
		}
	}

	Result Primary ()
	{
		string token = Take ();
		if (token.StartsWith ("\"", StringComparison.Ordinal))
			return new Result { Value = frame.Domain.CreateString (token.Substring (1)) };
		if (char.IsDigit (token [0]) || token [0] == '-') {
			if (token.Contains ("."))
				return new Result { Value = vm.CreateValue (double.Parse (token, CultureInfo.InvariantCulture)) };
			long number = long.Parse (token, CultureInfo.InvariantCulture);
			return new Result { Value = number >= int.MinValue && number <= int.MaxValue ? vm.CreateValue ((int) number) : vm.CreateValue (number) };
		}
		switch (token) {
		case "true": return new Result { Value = vm.CreateValue (true) };
		case "false": return new Result { Value = vm.CreateValue (false) };
		case "null": return new Result { Value = new PrimitiveValue (vm, null) };
		case "this": return new Result { Value = frame.GetThis () };
		}
		if (Peek == "(") {
			// A method of this object or of its type.
			Value self = frame.Method.IsStatic ? null : frame.GetThis ();
			return Call (self != null ? new Result { Value = self } : new Result { Type = frame.Method.DeclaringType }, token, Arguments ());
		}
		LocalVariable local = frame.Method.GetLocals ().FirstOrDefault (l => l.Name == token && !l.IsArg);
		if (local != null)
			return new Result { Value = frame.GetValue (local) };
		ParameterInfoMirror parameter = frame.Method.GetParameters ().FirstOrDefault (p => p.Name == token);
		if (parameter != null)
			return new Result { Value = frame.GetValue (parameter) };
		TypeMirror declaring = frame.Method.DeclaringType;
		if (FindField (declaring, token) != null || FindProperty (declaring, token) != null) {
			Value self = frame.Method.IsStatic ? null : frame.GetThis ();
			return Member (self != null ? new Result { Value = self } : new Result { Type = declaring }, token);
		}
		// A type: its full name may run over several dotted names.
		string name = token;
		int saved = position;
		for (;;) {
			TypeMirror type = FindType (name);
			if (type != null)
				return new Result { Type = type };
			if (Peek != "." || position + 1 >= tokens.Count)
				break;
			position++;
			name += "." + Take ();
		}
		position = saved;
		throw new EvaluationException ("no local, argument, member or type named '" + token + "' here");
	}

	TypeMirror FindType (string name)
	{
		if (name == frame.Method.DeclaringType.Name)
			return frame.Method.DeclaringType;
		try {
			IList<TypeMirror> found = vm.GetTypes (name, false);
			return found.Count > 0 ? found [0] : null;
		} catch (NotSupportedException) {
			return null;
		}
	}

	Result Member (Result target, string name)
	{
		TypeMirror type = target.Type ?? TypeOf (target.Value, name);
		FieldInfoMirror field = FindField (type, name);
		if (field != null) {
			if (field.IsStatic)
				return new Result { Value = field.DeclaringType.GetValue (field) };
			if (target.Value is ObjectMirror o)
				return new Result { Value = o.GetValue (field) };
			if (target.Value is StructMirror s)
				return new Result { Value = s [name] };
			throw new EvaluationException (name + " needs an instance");
		}
		PropertyInfoMirror property = FindProperty (type, name);
		if (property != null) {
			MethodMirror getter = property.GetGetMethod (true);
			if (getter == null)
				throw new EvaluationException (name + " has no getter");
			return Invoke (target, getter, new List<Value> ());
		}
		if (target.Value is ArrayMirror array && name == "Length")
			return new Result { Value = vm.CreateValue (array.Length) };
		throw new EvaluationException (type.FullName + " has no field or property " + name);
	}

	Result Call (Result target, string name, List<Value> arguments)
	{
		TypeMirror type = target.Type ?? TypeOf (target.Value, name);
		for (TypeMirror t = type; t != null; t = t.BaseType) {
			MethodMirror method = t.GetMethods ().FirstOrDefault (m => m.Name == name && m.GetParameters ().Length == arguments.Count && (target.Value != null || m.IsStatic));
			if (method != null)
				return Invoke (target, method, arguments);
		}
		throw new EvaluationException (type.FullName + " has no method " + name + " taking " + arguments.Count + " argument" + (arguments.Count == 1 ? "" : "s"));
	}

	Result Invoke (Result target, MethodMirror method, List<Value> arguments)
	{
		try {
			Value value = quietly (() => {
				if (method.IsStatic)
					return method.DeclaringType.InvokeMethod (thread, method, arguments, InvokeOptions.DisableBreakpoints);
				if (target.Value is ObjectMirror o)
					return o.InvokeMethod (thread, method, arguments, InvokeOptions.DisableBreakpoints);
				if (target.Value is StructMirror s)
					return s.InvokeMethod (thread, method, arguments, InvokeOptions.DisableBreakpoints);
				throw new EvaluationException (method.Name + " needs an instance");
			});
			return new Result { Value = value };
		} catch (InvocationException e) {
			throw new EvaluationException (method.Name + " threw " + e.Exception.Type.FullName);
		}
	}

	TypeMirror TypeOf (Value value, string member)
	{
		if (value is ObjectMirror o)
			return o.Type;
		if (value is StructMirror s)
			return s.Type;
		if (value is PrimitiveValue p && p.Value == null)
			throw new EvaluationException ("null has no member " + member);
		throw new EvaluationException ("a " + Show (value) + " has no member " + member);
	}

	public static FieldInfoMirror FindField (TypeMirror type, string name)
	{
		for (TypeMirror t = type; t != null; t = t.BaseType) {
			FieldInfoMirror field = t.GetField (name);
			if (field != null)
				return field;
		}
		return null;
	}

	public static PropertyInfoMirror FindProperty (TypeMirror type, string name)
	{
		for (TypeMirror t = type; t != null; t = t.BaseType) {
			PropertyInfoMirror property = t.GetProperty (name);
			if (property != null)
				return property;
		}
		return null;
	}

	// How a value is shown: numbers and strings as C# writes them, objects by
	// their type and fields.
	public string Show (Value value)
	{
		if (value == null)
			return "null";
		if (value is StringMirror s)
			return "\"" + s.Value + "\"";
		if (value is EnumMirror e)
			return e.Type.Name + "." + e.StringValue;
		if (value is PrimitiveValue p) {
			if (p.Value == null)
				return "null";
			if (p.Value is bool)
				return (bool) p.Value ? "true" : "false";
			if (p.Value is char)
				return "'" + p.Value + "'";
			return Convert.ToString (p.Value, CultureInfo.InvariantCulture);
		}
		if (value is ArrayMirror a) {
			int shown = Math.Min (a.Length, 10);
			IList<Value> items = shown > 0 ? a.GetValues (0, shown) : new List<Value> ();
			return a.Type.GetElementType ().Name + "[" + a.Length + "] { " + string.Join (", ", items.Select (Show)) + (a.Length > shown ? ", ..." : "") + " }";
		}
		if (value is StructMirror st)
			return "{" + st.Type.Name + " " + string.Join (", ", st.Type.GetFields ().Where (f => !f.IsStatic).Select ((f, i) => f.Name + " = " + Brief (st.Fields [i]))) + "}";
		if (value is ObjectMirror o) {
			var fields = new List<string> ();
			for (TypeMirror t = o.Type; t != null && t.FullName != "System.Object"; t = t.BaseType)
				foreach (FieldInfoMirror f in t.GetFields ().Where (f => !f.IsStatic).Take (8))
					fields.Add (f.Name + " = " + Brief (o.GetValue (f)));
			return "{" + o.Type.FullName + (fields.Count > 0 ? " " + string.Join (", ", fields) : "") + "}";
		}
		return value.ToString ();
	}

	string Brief (Value value)
	{
		return value is ObjectMirror o && !(value is StringMirror) && !(value is ArrayMirror) ? "{" + o.Type.FullName + "}" : Show (value);
	}
}

}
