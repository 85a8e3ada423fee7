</main>
<footer class="foot">Corvan<?cs if:Corvan.Version ?> <?cs var:html_escape(Corvan.Version) ?><?cs /if ?></footer>
</body>
</html>
