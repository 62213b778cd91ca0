-- The articles table as the site reads it, with its recommended index, made
-- as the database owner in talmeraweb. The site only reads; the writer
-- stores the rows.
create table if not exists articles (
  id bigint primary key,          -- the article number, > 0
  title text not null,
  content text not null,          -- HTML markup, shown as it stands
  slug text not null,             -- last segment of the article's address, no "/"
  original_url text not null,     -- the article at its source
  source_id bigint not null,      -- 1 klix, 2 srpskainfo, 3 bljesak, 4 avaz, else "mirovel"
  created_at timestamptz not null -- or timestamp without time zone (read as UTC)
);
-- A day's listing reads the rows of that day whose content is longer than
-- ten characters. With the test as this index's predicate, word for word,
-- PostgreSQL takes it as answered by the index and drops it from the scan,
-- where it would decompress and count the characters of every row's content;
-- the writer pays the test once per stored row instead.
create index if not exists articles_listed on articles (created_at) where LENGTH(content) > 10;
grant select on articles to talmera;
