// A smooth relief on a 60 x 40 base, 6 to about 13 high, as one closed polyhedron: a height field
// of n x m cells (two triangles each, about 200,000 in all), walls down to z 0 and a flat bottom.
n = 300;
m = 160;
function h(x, y) = 9.5 + 2 * sin(x * 18) * cos(y * 18) + 1.5 * cos((x + y) * 6);
top = [for (j = [0:m], i = [0:n]) [60 * i / n, 40 * j / m, h(60 * i / n, 40 * j / m)]];
bottom = [for (j = [0:m], i = [0:n]) [60 * i / n, 40 * j / m, 0]];
function t(i, j) = j * (n + 1) + i;
function b(i, j) = (n + 1) * (m + 1) + j * (n + 1) + i;
faces = concat(
    [for (j = [0:m - 1], i = [0:n - 1]) each [[t(i, j), t(i + 1, j), t(i + 1, j + 1)], [t(i, j), t(i + 1, j + 1), t(i, j + 1)]]],
    [for (j = [0:m - 1], i = [0:n - 1]) each [[b(i, j), b(i + 1, j + 1), b(i + 1, j)], [b(i, j), b(i, j + 1), b(i + 1, j + 1)]]],
    [for (i = [0:n - 1]) each [[t(i, 0), b(i, 0), b(i + 1, 0)], [t(i, 0), b(i + 1, 0), t(i + 1, 0)]]],
    [for (i = [0:n - 1]) each [[t(i, m), t(i + 1, m), b(i + 1, m)], [t(i, m), b(i + 1, m), b(i, m)]]],
    [for (j = [0:m - 1]) each [[t(0, j), t(0, j + 1), b(0, j + 1)], [t(0, j), b(0, j + 1), b(0, j)]]],
    [for (j = [0:m - 1]) each [[t(n, j), b(n, j), b(n, j + 1)], [t(n, j), b(n, j + 1), t(n, j + 1)]]]);
// Outward corner order.
polyhedron(points = concat(top, bottom), faces = [for (f = faces) [f[0], f[2], f[1]]]);
